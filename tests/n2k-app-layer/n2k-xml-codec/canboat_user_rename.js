// A B&G user-variable rename (PGN 130833) built by the public canboat encoder;
// prints its payload in hex.
// usage: node canboat_user_rename.js <node_modules> <data type> <decimals> <short> <long>
const path = require('path')
const { toPgn } = require(path.join(process.argv[2], '@canboat/canboatjs'))

const payload = toPgn({
  pgn: 130833,
  prio: 7,
  dst: 255,
  fields: {
    manufacturerCode: 381,
    industryCode: 4,
    dataType: Number(process.argv[3]),
    length: 4,
    decimals: Number(process.argv[4]),
    shortName: process.argv[5],
    longName: process.argv[6]
  }
})
console.log(payload.toString('hex'))
