// Runs a decoder over a candump log, one JSON text per decoded line.
//
// `makeDecoder()` returns a fresh decoder: a function from one log line to
// the JSON text of what it decoded, or null. Without `follow` the log is
// decoded whole and printed. With `follow` it is read as it grows: each line
// on standard input asks for the complete lines added since the last one,
// decoded, then {"synced": <bytes decoded>}. A log that shrank or was
// replaced is read again from its start after {"reset": true}. The process
// ends with its input.
const fs = require('fs')
const readline = require('readline')

// A canboat parser (class FromPgn) that keeps quiet about what it cannot
// decode, with `options` beside the camel-case names and field checks.
function quietParser (FromPgn, options) {
  const parser = new FromPgn(Object.assign({ useCamel: true, checkForInvalidFields: true }, options))
  parser.on('warning', () => {})
  parser.on('error', () => {})
  return parser
}

function decodeText (decoder, text) {
  const out = []
  for (const line of text.split('\n')) {
    if (!line.trim()) continue
    const json = decoder(line)
    if (json !== null) out.push(json)
  }
  return out
}

function writeAll (text) {
  let buf = Buffer.from(text)
  while (buf.length) buf = buf.subarray(fs.writeSync(1, buf))
}

function run (log, follow, makeDecoder) {
  if (!follow) {
    const out = decodeText(makeDecoder(), fs.readFileSync(log, 'utf8'))
    if (out.length) writeAll(out.join('\n') + '\n')
    return
  }
  let decoder = makeDecoder()
  let offset = 0 // bytes read
  let inode = null
  let pending = Buffer.alloc(0) // read, not yet a complete line

  const sync = () => {
    const out = []
    let st = null
    try {
      st = fs.statSync(log)
    } catch (e) {}
    if (st && ((inode !== null && st.ino !== inode) || st.size < offset)) {
      decoder = makeDecoder()
      offset = 0
      pending = Buffer.alloc(0)
      out.push('{"reset": true}')
    }
    if (st && st.size > offset) {
      inode = st.ino
      const chunk = Buffer.alloc(st.size - offset)
      const fd = fs.openSync(log, 'r')
      const n = fs.readSync(fd, chunk, 0, chunk.length, offset)
      fs.closeSync(fd)
      offset += n
      pending = Buffer.concat([pending, chunk.subarray(0, n)])
      const end = pending.lastIndexOf(10)
      if (end >= 0) {
        out.push(...decodeText(decoder, pending.subarray(0, end + 1).toString('utf8')))
        pending = pending.subarray(end + 1)
      }
    } else if (st) {
      inode = st.ino
    }
    out.push(JSON.stringify({ synced: offset - pending.length }))
    writeAll(out.join('\n') + '\n')
  }

  const input = readline.createInterface({ input: process.stdin })
  input.on('line', sync)
  input.on('close', () => process.exit(0))
}

module.exports = { run, quietParser }
