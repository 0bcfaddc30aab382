// The public canboat codec as an oracle for ours.
//
//   node canboat_oracle.js <node_modules> gen <pgns.json> <seed> <samples>
//     For every PGN of the list that canboat defines: <samples> payloads built
//     by canboat from random in-range values (some left not available), each
//     printed as {pgn, hex, fields}, fields being canboat's decoding of those
//     bytes: [id, fieldType, unit, value, bitOffset or -1, bitLength].
//   node canboat_oracle.js <node_modules> dec <file>
//     Each line {pgn, hex} of the file decoded: {pgn, hex, fields} as above.
const path = require('path')
const fs = require('fs')
const modules = process.argv[2]
const { toPgn, FromPgn } = require(path.join(modules, '@canboat/canboatjs'))
const canboat = require(path.join(modules, '@canboat/ts-pgns/canboat.json'))

const parser = new FromPgn({ useCamel: true, checkForInvalidFields: true })
parser.on('warning', () => {})
parser.on('error', () => {})

const lookups = {}
for (const l of canboat.LookupEnumerations) lookups[l.Name] = l.EnumValues

// Deterministic random numbers (mulberry32).
let state = Number(process.argv[5] || 1) >>> 0
function rnd () {
  state = (state + 0x6d2b79f5) >>> 0
  let t = state
  t = Math.imul(t ^ (t >>> 15), t | 1)
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296
}
const pick = (list) => list[Math.floor(rnd() * list.length)]
const letters = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.'
function text (max) {
  let s = ''
  const n = Math.floor(rnd() * (max + 1))
  for (let i = 0; i < n; i++) s += pick(letters)
  return s
}

// Lookup names as the unit's database writes them: plain ASCII, no commas.
function ascii (name) {
  return String(name).normalize('NFKD').replace(/[^\x00-\x7f]/g, '').replace(/, /g, ' ').replace(/,/g, ' ')
    .replace(/\s+/g, ' ').trim()
}

// A random value canboat can write, or undefined (not available).
function randomValue (f) {
  if (f.Match !== undefined) return f.Match
  if (rnd() < 0.1) return undefined
  const res = f.Resolution || 1
  switch (f.FieldType) {
    case 'NUMBER':
    case 'DURATION':
    case 'MMSI':
    case 'PGN': {
      if (f.BitLength > 52 && res === 1) return undefined // beyond exact doubles
      const lo = Math.ceil((f.RangeMin ?? 0) / res)
      const hi = Math.floor((f.RangeMax ?? 0) / res)
      if (!(hi >= lo)) return undefined
      const raw = lo + Math.floor(rnd() * (hi - lo + 1))
      return Number((raw * res).toPrecision(15))
    }
    case 'LOOKUP': {
      const values = (lookups[f.LookupEnumeration] || []).filter((e) => e.Value < 2 ** Math.min(f.BitLength, 32))
      return values.length ? pick(values).Name : undefined
    }
    // canboat writes a FLOAT as a 32-bit integer: not generated.
    case 'DATE':
      return Math.floor(rnd() * 40000)
    case 'TIME':
      return Math.floor(rnd() * 86400 * 1000) / 1000
    case 'STRING_FIX':
      return text(Math.min(f.BitLength / 8, 20))
    case 'STRING_LAU':
      return text(20)
    case 'DECIMAL': {
      // two decimal digits (a binary 0..99) per byte, written by canboat as
      // one little-endian number, which it keeps to 32 bits: the bytes after
      // the fourth stay 0
      let v = 0
      for (let i = 0; i < Math.min(f.BitLength / 8, 4); i++) v += Math.floor(rnd() * 100) * 2 ** (8 * i)
      return v
    }
    default:
      return undefined
  }
}

function emit (pgn, buf, def, always) {
  const msg = parser.parse({ pgn: { pgn, src: 1, dst: 255, prio: 3, timestamp: '' }, length: buf.length, data: buf })
  if (!msg || !msg.fields) {
    // a reading canboat refuses is said, so that lines stay paired
    if (always) console.log(JSON.stringify({ pgn, hex: buf.toString('hex'), fields: null }))
    return
  }
  // The variant canboat decoded with: the one whose match values hold.
  const variants = canboat.PGNs.filter((p) => p.PGN === pgn && !p.Fallback)
  const variant = variants.find((p) => p.Fields.every((f) => f.Match === undefined ||
      msg.fields[f.Id] === f.Match || msg.fields[f.Id] === f.Description ||
      (f.LookupEnumeration && (lookups[f.LookupEnumeration] || []).some((e) => e.Value === f.Match && e.Name === msg.fields[f.Id])))) || def
  const fields = []
  let fixed = true
  for (const f of variant.Fields) {
    if (['STRING_LAU', 'STRING_LZ', 'STRING_VAR', 'VARIABLE', 'DYNAMIC_FIELD_KEY', 'DYNAMIC_FIELD_LENGTH',
      'DYNAMIC_FIELD_VALUE'].includes(f.FieldType) || f.BitLengthVariable) {
      // fields after a variable one have no fixed offset
      if (f.Id in msg.fields) fields.push([f.Id, f.FieldType, f.Unit || '', norm(f, msg.fields[f.Id]), fixed ? f.BitOffset : -1, f.BitLength || 0])
      fixed = false
      continue
    }
    if (!(f.Id in msg.fields)) {
      if (!['RESERVED', 'SPARE'].includes(f.FieldType)) fields.push([f.Id, f.FieldType, f.Unit || '', null, fixed ? f.BitOffset : -1, f.BitLength || 0])
      continue
    }
    fields.push([f.Id, f.FieldType, f.Unit || '', norm(f, msg.fields[f.Id]), fixed ? f.BitOffset : -1, f.BitLength || 0])
  }
  console.log(JSON.stringify({ pgn, hex: buf.toString('hex'), variants: variants.length, fields }))
}

// canboat's readings in the database's units: its decoder gives kWh in J,
// Ah in C and times and durations as text.
function norm (f, v) {
  if (f.FieldType === 'LOOKUP' && typeof v === 'string') return ascii(v)
  if (typeof v === 'number' && f.Unit === 'kWh') return v / 3.6e6
  if (typeof v === 'number' && f.Unit === 'Ah') return v / 3600
  if ((f.FieldType === 'TIME' || f.FieldType === 'DURATION') && typeof v === 'string') {
    const [h, m, s] = v.split(':').map(Number)
    return h * 3600 + m * 60 + s
  }
  if (f.FieldType === 'DATE' && typeof v === 'string') return v.replace(/\./g, '-')
  return v
}

const mode = process.argv[3]
if (mode === 'gen') {
  const wanted = JSON.parse(fs.readFileSync(process.argv[4], 'utf8'))
  const samples = Number(process.argv[6] || 10)
  for (const pgn of wanted) {
    const variants = canboat.PGNs.filter((p) => p.PGN === pgn && !p.Fallback)
    if (!variants.length) continue
    for (let k = 0; k < samples; k++) {
      const def = pick(variants)
      const fields = {}
      for (const f of def.Fields) {
        if (def.RepeatingFieldSet1StartField && f.Order >= def.RepeatingFieldSet1StartField) break
        if (['VARIABLE', 'DYNAMIC_FIELD_KEY', 'DYNAMIC_FIELD_LENGTH', 'DYNAMIC_FIELD_VALUE'].includes(f.FieldType)) break
        const v = randomValue(f)
        if (v !== undefined) fields[f.Id] = v
      }
      // no repeated sets: their count is 0
      if (def.RepeatingFieldSet1CountField) fields[def.Fields[def.RepeatingFieldSet1CountField - 1].Id] = 0
      if (def.RepeatingFieldSet2CountField) fields[def.Fields[def.RepeatingFieldSet2CountField - 1].Id] = 0
      let buf
      try {
        buf = toPgn({ pgn, fields })
      } catch (e) {
        continue
      }
      if (buf && buf.length) emit(pgn, buf, def)
    }
  }
} else if (mode === 'dec') {
  for (const line of fs.readFileSync(process.argv[4], 'utf8').split('\n')) {
    if (!line.trim()) continue
    const { pgn, hex } = JSON.parse(line)
    const variants = canboat.PGNs.filter((p) => p.PGN === pgn && !p.Fallback)
    if (variants.length) emit(pgn, Buffer.from(hex, 'hex'), variants[0], true)
    else console.log(JSON.stringify({ pgn, hex, fields: null }))
  }
}
