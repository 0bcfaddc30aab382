// Decodes a candump log with the public canboat decoder and prints one JSON
// object per decoded message: {"pgn", "src", "dst", "fields"}.
// usage: node canboat_decode.js <node_modules dir> <candump log>
const path = require('path')
const fs = require('fs')
const { FromPgn } = require(path.join(process.argv[2], '@canboat/canboatjs'))

const parser = new FromPgn({ useCamel: true, checkForInvalidFields: true })
parser.on('warning', () => {})
parser.on('error', () => {})
for (const line of fs.readFileSync(process.argv[3], 'utf8').split('\n')) {
  if (!line.trim()) continue
  const msg = parser.parseString(line)
  if (msg && msg.fields) {
    console.log(JSON.stringify({ pgn: msg.pgn, src: msg.src, dst: msg.dst, fields: msg.fields }))
  }
}
