// Every message of a candump log as the public canboat decoder reads it: one
// JSON object per message, {"t", "pgn", "src", "dst", "prio", "fields"}, t
// being the time of the line in seconds.
// With --raw, messages canboat knows only by their maker (proprietary
// fast packets whose layout it does not hold) are listed too, and every
// object gets "data": the payload bytes.
// With --bandg-values, the fields of a B&G 130824 message get "pairs",
// [{"key", "name", "length", "value"}, ...]: its key/value groups walked
// with canboat's BANDG_KEY_VALUE table (each key's name, value width and
// resolution), as canboatjs 3 does not look a key's width up inside a
// repeated group. The table leaves the sign open: a value is read as a
// signed number. The walk ends at the first group whose key the table does
// not hold or whose length is not the key's width.
// usage: node n2k_candump_decode.js <node_modules dir> <candump log> [--raw] [--bandg-values] [--follow]
// (--follow: see tests/libn2kstack/candump_follow.js)
const path = require('path')
const { FromPgn } = require(path.join(process.argv[2], '@canboat/canboatjs'))
const { run, quietParser } = require('../libn2kstack/candump_follow.js')

const options = process.argv.slice(4)
const raw = options.includes('--raw')
const bandg = options.includes('--bandg-values')

const keys = new Map()
if (bandg) {
  const pgns = require(path.join(process.argv[2], '@canboat/ts-pgns'))
  for (const e of pgns.getFieldTypeEnumeration('BANDG_KEY_VALUE').EnumFieldTypeValues)
    keys.set(e.value, { name: e.name, bits: Number(e.Bits), resolution: e.Resolution || 1 })
}

function bandgPairs (data) {
  const out = []
  const bytes = Buffer.from(data)
  for (let at = 2; at + 2 <= bytes.length;) {
    const word = bytes.readUInt16LE(at)
    const key = keys.get(word & 0xfff)
    const length = word >> 12
    if (!key || key.bits !== 8 * length || at + 2 + length > bytes.length) break
    const value = length === 4 ? bytes.readInt32LE(at + 2) : length === 2 ? bytes.readInt16LE(at + 2) : bytes.readInt8(at + 2)
    out.push({ key: word & 0xfff, name: key.name, length, value: value * key.resolution })
    at += 2 + length
  }
  return out
}

run(process.argv[3], options.includes('--follow'), () => {
  const parser = quietParser(FromPgn, { returnNonMatches: raw, includeRawData: raw || bandg })
  return (line) => {
    const m = /^\((\d+\.\d+)\)/.exec(line)
    if (!m) return null
    const msg = parser.parseString(line)
    if (!msg || !msg.fields) return null
    const out = { t: Number(m[1]), pgn: msg.pgn, src: msg.src, dst: msg.dst, prio: msg.prio, fields: msg.fields }
    if (raw) out.data = msg.rawData
    if (bandg && msg.pgn === 130824 && msg.fields.manufacturerCode === 'B & G') out.fields.pairs = bandgPairs(msg.rawData)
    return JSON.stringify(out)
  }
})
