// Every message of a candump log as the public canboat decoder reads it: one
// JSON object per message, {"t", "pgn", "src", "dst", "prio", "fields"}, t
// being the time of the line in seconds.
// usage: node n2k_candump_decode.js <node_modules dir> <candump log>
const path = require('path')
const fs = require('fs')
const { FromPgn } = require(path.join(process.argv[2], '@canboat/canboatjs'))

const parser = new FromPgn({ useCamel: true, checkForInvalidFields: true })
parser.on('warning', () => {})
parser.on('error', () => {})
for (const line of fs.readFileSync(process.argv[3], 'utf8').split('\n')) {
  const m = /^\((\d+\.\d+)\)/.exec(line)
  if (!m) continue
  const msg = parser.parseString(line)
  if (msg && msg.fields) {
    console.log(JSON.stringify({ t: Number(m[1]), pgn: msg.pgn, src: msg.src, dst: msg.dst, prio: msg.prio, fields: msg.fields }))
  }
}
