// Decodes a candump log with the public canboat decoder and prints one JSON
// object per decoded message: {"pgn", "src", "dst", "fields"}.
// usage: node canboat_decode.js <node_modules dir> <candump log> [--follow]
// (--follow: see candump_follow.js)
const path = require('path')
const { FromPgn } = require(path.join(process.argv[2], '@canboat/canboatjs'))
const { run, quietParser } = require('./candump_follow.js')

run(process.argv[3], process.argv.includes('--follow'), () => {
  const parser = quietParser(FromPgn)
  return (line) => {
    const msg = parser.parseString(line)
    return msg && msg.fields ? JSON.stringify({ pgn: msg.pgn, src: msg.src, dst: msg.dst, fields: msg.fields }) : null
  }
})
