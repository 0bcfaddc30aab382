// Payloads built by the public canboat encoder: for each message of the JSON
// array given ({"pgn", "fields"} with canboat's field names and SI units),
// one line "<pgn> <payload hex>".
// usage: node n2k_canboat_payloads.js <node_modules dir> '<json array>'
const path = require('path')
const { toPgn } = require(path.join(process.argv[2], '@canboat/canboatjs'))

for (const m of JSON.parse(process.argv[3])) {
  console.log(m.pgn + ' ' + Buffer.from(toPgn(m)).toString('hex'))
}
