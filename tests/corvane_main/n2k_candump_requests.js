// The ISO requests (PGN 59904) of a candump log as the public canboat decoder
// reads them: one JSON object per request, {"t", "src", "dst", "pgn"}, t being
// the time of the line in seconds and pgn the requested PGN.
// usage: node n2k_candump_requests.js <node_modules dir> <candump log>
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
  if (msg && msg.pgn === 59904 && msg.fields) {
    console.log(JSON.stringify({ t: Number(m[1]), src: msg.src, dst: msg.dst, pgn: msg.fields.pgn }))
  }
}
