// Messages per second of the public canboat codec on the payloads of
// bench_n2k_codec, decoded and encoded on one core, for a side-by-side look
// (run each pinned to a core of its own, in the same minutes).
// usage: node canboat_codec_bench.js [node_modules dir] [seconds per case]
const path = require('path')
const modules = process.argv[2] || path.join(__dirname, '../../tools/npm/node_modules')
const seconds = Number(process.argv[3] || 2)
const { FromPgn, toPgn } = require(path.join(modules, '@canboat/canboatjs'))

// The payloads of bench_n2k_codec.cpp.
const payloads = {
  130306: '012602e02efaffff',
  129029: '014151b48e6a2f0080352901548906ff7fdc78afa783ffffffffffffffff7ff2ff09ff7fff7fffffff7fff',
  130824: '7d99' + '384096000000' + '39400cfeffff' + '3a40e8030000',
  129540: '11fc0c' +
    '02c4092823800c00000000f2' + '057c15e457ac0d00000000f2' + '074c1d0c7b740e00000000f2' +
    '09f401349e3c0f00000000f2' + '0cac0df0d2681000000000f2' + '0d941184e4cc1000000000f2' +
    '0f6419ac07941100000000f2' + '12f401683cc01200000000f2' + '14c409905f881300000000f2' +
    '186419e0a5181500000000f2' + '194c1d74b77c1500000000f2' + '1dc409c4fd0c1700000000f2',
  126996: '3408d204' +
    '54616c756e6520436f7276616e65ffffffffffffffffffffffffffffffffffff' +
    '342e322e3137206275696c642033333031ffffffffffffffffffffffffffffff' +
    '5265762043ffffffffffffffffffffffffffffffffffffffffffffffffffffff' +
    '544c4e2d303030343137ffffffffffffffffffffffffffffffffffffffffffff' + '0102',
  127489: '0018101f0eec8b84057c0087d612001a044001ff000000003e30',
  129038: '0100a1890dbe5153fdf963d61c8b7c948202510000b493e9ffc0ff00'
}

const parser = new FromPgn({ useCamel: true, checkForInvalidFields: true })
parser.on('warning', () => {})
parser.on('error', () => {})
const decode = (pgn, data) =>
  parser.parse({ pgn: { pgn, src: 12, dst: 255, prio: 2, timestamp: '' }, length: data.length, data })

// Messages per second of CPU time, as bench_n2k_codec counts them: on a
// shared machine wall-clock rates measure the neighbours too.
function cpuSeconds () {
  const u = process.cpuUsage()
  return (u.user + u.system) / 1e6
}

function rate (fn) {
  for (let i = 0; i < 2000; i++) fn() // warm-up
  let n = 0
  const start = cpuSeconds()
  let now = start
  while (now - start < seconds) {
    for (let i = 0; i < 200; i++) fn()
    n += 200
    now = cpuSeconds()
  }
  return n / (now - start)
}

for (const [pgnText, hex] of Object.entries(payloads)) {
  const pgn = Number(pgnText)
  const data = Buffer.from(hex, 'hex')
  const fields = decode(pgn, data).fields
  const dec = rate(() => decode(pgn, data))
  const enc = rate(() => toPgn({ pgn, fields }))
  console.log(`canboatjs ${pgn}: decode ${Math.round(dec)} msg/s, encode ${Math.round(enc)} msg/s (${Object.keys(fields).length} fields)`)
}
