// Every message of a candump log as the public canboat decoder reads it: one
// JSON object per message, {"t", "pgn", "src", "dst", "prio", "fields"}, t
// being the time of the line in seconds.
// With --raw, messages canboat knows only by their maker (proprietary
// fast packets whose layout it does not hold) are listed too, and every
// object gets "data": the payload bytes.
// usage: node n2k_candump_decode.js <node_modules dir> <candump log> [--raw]
const path = require('path')
const fs = require('fs')
const { FromPgn } = require(path.join(process.argv[2], '@canboat/canboatjs'))

const raw = process.argv[4] === '--raw'
const parser = new FromPgn({ useCamel: true, checkForInvalidFields: true, returnNonMatches: raw, includeRawData: raw })
parser.on('warning', () => {})
parser.on('error', () => {})
for (const line of fs.readFileSync(process.argv[3], 'utf8').split('\n')) {
  const m = /^\((\d+\.\d+)\)/.exec(line)
  if (!m) continue
  const msg = parser.parseString(line)
  if (msg && msg.fields) {
    const out = { t: Number(m[1]), pgn: msg.pgn, src: msg.src, dst: msg.dst, prio: msg.prio, fields: msg.fields }
    if (raw) out.data = msg.rawData
    console.log(JSON.stringify(out))
  }
}
