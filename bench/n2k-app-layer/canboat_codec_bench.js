// Messages per second of the public canboat codec on the payloads of
// bench_n2k_codec, decoded and encoded on one core, for a side-by-side look.
// usage: node canboat_codec_bench.js [node_modules dir] [seconds per case]
const path = require('path')
const modules = process.argv[2] || path.join(__dirname, '../../tools/npm/node_modules')
const seconds = Number(process.argv[3] || 2)
const { FromPgn, toPgn } = require(path.join(modules, '@canboat/canboatjs'))

const payloads = {
  130306: '012602e02efaffff',
  129029: '014151b48e6a2f0080352901548906ff7fdc78afa783ffffffffffffffff7ff2ff09ff7fff7fffffff7fff',
  130824: '7d99' + '00420000c03f' + '01420000a0c0' + '024200002041'
}

const parser = new FromPgn({ useCamel: true, checkForInvalidFields: true })
parser.on('warning', () => {})
parser.on('error', () => {})
const decode = (pgn, data) =>
  parser.parse({ pgn: { pgn, src: 12, dst: 255, prio: 2, timestamp: '' }, length: data.length, data })

function rate (fn) {
  for (let i = 0; i < 2000; i++) fn() // warm-up
  let n = 0
  const end = process.hrtime.bigint() + BigInt(Math.round(seconds * 1e9))
  const start = process.hrtime.bigint()
  let now = start
  while (now < end) {
    for (let i = 0; i < 200; i++) fn()
    n += 200
    now = process.hrtime.bigint()
  }
  return n / (Number(now - start) / 1e9)
}

for (const [pgnText, hex] of Object.entries(payloads)) {
  const pgn = Number(pgnText)
  const data = Buffer.from(hex, 'hex')
  const fields = decode(pgn, data).fields
  const dec = rate(() => decode(pgn, data))
  const enc = rate(() => toPgn({ pgn, fields }))
  console.log(`canboatjs ${pgn}: decode ${Math.round(dec)} msg/s, encode ${Math.round(enc)} msg/s (${Object.keys(fields).length} fields)`)
}
