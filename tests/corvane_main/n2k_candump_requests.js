// The ISO requests (PGN 59904) of a candump log as the public canboat decoder
// reads them: one JSON object per request, {"t", "src", "dst", "pgn"}, t being
// the time of the line in seconds and pgn the requested PGN.
// usage: node n2k_candump_requests.js <node_modules dir> <candump log> [--follow]
// (--follow: see tests/libn2kstack/candump_follow.js)
const path = require('path')
const { FromPgn } = require(path.join(process.argv[2], '@canboat/canboatjs'))
const { run, quietParser } = require('../libn2kstack/candump_follow.js')

run(process.argv[3], process.argv.includes('--follow'), () => {
  const parser = quietParser(FromPgn)
  return (line) => {
    const m = /^\((\d+\.\d+)\)/.exec(line)
    if (!m) return null
    const msg = parser.parseString(line)
    return msg && msg.pgn === 59904 && msg.fields
      ? JSON.stringify({ t: Number(m[1]), src: msg.src, dst: msg.dst, pgn: msg.fields.pgn })
      : null
  }
})
