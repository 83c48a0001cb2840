import type { RedisExportRequest, RedisKey, RedisPair, RedisScored, RedisScoredWrite, RedisStreamEntry, RedisValue, RedisWritableType, RedisWrite } from '@/api'

export const WRITABLE_TYPES: readonly RedisWritableType[] = ['string', 'hash', 'list', 'set', 'zset']

const TYPE_COLORS: Record<string, string> = {
  string: '#2080f0',
  hash: '#18a058',
  list: '#f0a020',
  set: '#8a5cf5',
  zset: '#d03050',
  stream: '#0e7a8a',
}

/** The badge colour of a type; module and unknown types share grey. */
export function typeColor(type: string): string {
  return TYPE_COLORS[type] ?? '#909399'
}

/** Seconds left in words: 永久 for no expiry, 已过期 for a key gone since it was listed. */
export function formatTtl(ttl: number): string {
  if (ttl === -1) return '永久'
  if (ttl < 0) return '已过期'
  if (ttl < 60) return `${ttl} 秒`
  if (ttl < 3600) return `${Math.floor(ttl / 60)} 分 ${ttl % 60} 秒`
  if (ttl < 86400) return `${Math.floor(ttl / 3600)} 小时 ${Math.floor((ttl % 3600) / 60)} 分`
  return `${Math.floor(ttl / 86400)} 天 ${Math.floor((ttl % 86400) / 3600)} 小时`
}

/**
 * Adds a scan page to the keys listed so far. A scan may return a key on more
 * than one page; it is listed once, with its newest type and TTL, where it
 * first appeared.
 */
export function mergeKeys(list: RedisKey[], index: Map<string, number>, page: RedisKey[]): number {
  let added = 0
  for (const k of page) {
    const at = index.get(k.key_b64)
    if (at !== undefined) {
      list[at] = k
      continue
    }
    index.set(k.key_b64, list.length)
    list.push(k)
    added++
  }
  return added
}

export type ParsedLine = { args: string[]; error?: undefined } | { args?: undefined; error: string }

const ESCAPES: Record<string, string> = { n: '\n', r: '\r', t: '\t', b: '\b', a: '\x07', '"': '"', '\\': '\\' }

/**
 * Splits a console line into arguments the way redis-cli does: blanks
 * separate them; "double quotes" take \n \r \t \b \a \" \\ and \xHH escapes;
 * 'single quotes' take only \'. A closing quote must end the argument.
 */
export function parseCommandLine(line: string): ParsedLine {
  const args: string[] = []
  let i = 0
  const n = line.length
  const blank = (c: string | undefined) => c === ' ' || c === '\t' || c === '\n' || c === '\r'
  while (i < n) {
    while (i < n && blank(line[i])) i++
    if (i >= n) break
    let cur = ''
    let quote: '"' | "'" | null = null
    let done = false
    while (!done) {
      const c = line[i]
      if (quote === '"') {
        if (c === undefined) return { error: '双引号没有闭合' }
        if (c === '\\' && line[i + 1] === 'x' && /^[0-9a-fA-F]{2}$/.test(line.slice(i + 2, i + 4))) {
          cur += String.fromCharCode(parseInt(line.slice(i + 2, i + 4), 16))
          i += 4
          continue
        }
        if (c === '\\' && i + 1 < n) {
          const e = line[i + 1]!
          cur += ESCAPES[e] ?? e
          i += 2
          continue
        }
        if (c === '"') {
          if (i + 1 < n && !blank(line[i + 1])) return { error: '引号后面必须是空格' }
          i++
          done = true
          continue
        }
        cur += c
        i++
      } else if (quote === "'") {
        if (c === undefined) return { error: '单引号没有闭合' }
        if (c === '\\' && line[i + 1] === "'") {
          cur += "'"
          i += 2
          continue
        }
        if (c === "'") {
          if (i + 1 < n && !blank(line[i + 1])) return { error: '引号后面必须是空格' }
          i++
          done = true
          continue
        }
        cur += c
        i++
      } else {
        if (c === undefined || blank(c)) {
          done = true
          continue
        }
        if (c === '"' || c === "'") {
          quote = c
          i++
          continue
        }
        cur += c
        i++
      }
    }
    args.push(cur)
  }
  return { args }
}

/** Up/down through the commands sent before, newest last; the line being typed is kept aside. */
export class CommandHistory {
  private items: string[] = []
  private pos = 0
  private draft = ''

  constructor(
    initial: string[] = [],
    private readonly limit = 200,
  ) {
    this.items = initial.slice(-limit)
    this.pos = this.items.length
  }

  get entries(): readonly string[] {
    return this.items
  }

  /** Records a sent line (not twice in a row) and goes back to a fresh line. */
  push(line: string) {
    if (line.trim() && this.items[this.items.length - 1] !== line) this.items.push(line)
    if (this.items.length > this.limit) this.items.splice(0, this.items.length - this.limit)
    this.pos = this.items.length
    this.draft = ''
  }

  /** The older line, or null at the oldest. `current` is what the input holds now. */
  up(current: string): string | null {
    if (this.pos === 0) return null
    if (this.pos === this.items.length) this.draft = current
    this.pos--
    return this.items[this.pos]!
  }

  /** The newer line; past the newest, the line that was being typed. */
  down(): string | null {
    if (this.pos >= this.items.length) return null
    this.pos++
    return this.pos === this.items.length ? this.draft : this.items[this.pos]!
  }
}

/** Text as UTF-8 bytes in rows of 16: offset, hex, printable ASCII. */
export function hexDump(text: string | Uint8Array): string {
  const bytes = typeof text === 'string' ? new TextEncoder().encode(text) : text
  const lines: string[] = []
  for (let off = 0; off < bytes.length; off += 16) {
    const row = bytes.subarray(off, off + 16)
    const hex = Array.from(row, (b) => b.toString(16).padStart(2, '0'))
    const left = hex.slice(0, 8).join(' ')
    const right = hex.slice(8).join(' ')
    const ascii = Array.from(row, (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('')
    lines.push(`${off.toString(16).padStart(8, '0')}  ${left.padEnd(23)}  ${right.padEnd(23)}  |${ascii}|`)
  }
  return lines.join('\n')
}

/** The text re-indented when it is a JSON object or array, else null. */
export function prettyJson(text: string): string | null {
  const t = text.trim()
  if (!(t.startsWith('{') || t.startsWith('['))) return null
  try {
    return JSON.stringify(JSON.parse(t), null, 2)
  } catch {
    return null
  }
}

// The server sends bytes that are not UTF-8 as U+FFFD, so such a value
// cannot be written back as it is stored.
const REPLACEMENT = '\uFFFD'

function containsReplacement(v: RedisValue): boolean {
  const texts: string[] = []
  if (typeof v.value === 'string') texts.push(v.value)
  else if (Array.isArray(v.value))
    for (const e of v.value as unknown[]) {
      if (typeof e === 'string') texts.push(e)
      else if (e && typeof e === 'object' && 'member' in e) texts.push(String((e as RedisScored).member))
    }
  else if (v.value) for (const [f, x] of Object.entries(v.value)) texts.push(f, String(x))
  return texts.some((t) => t.includes(REPLACEMENT))
}

/** Why the key cannot be edited here, or null when it can. */
export function editBlocker(v: RedisValue): string | null {
  if (!(WRITABLE_TYPES as readonly string[]).includes(v.type)) return `${v.type} 类型的 key 不能在这里编辑`
  if (v.truncated) return `只读取了前 ${countOf(v)} 个元素（共 ${v.length} 个），保存会丢失其余元素，不能在这里编辑`
  // A server that sends the bytes (value_b64) lets unchanged texts go back exactly.
  if (v.value_b64 === undefined && containsReplacement(v)) return '值中有不是 UTF-8 的字节，无法原样写回，不能在这里编辑'
  return null
}

function countOf(v: RedisValue): number {
  if (Array.isArray(v.value)) return v.value.length
  if (v.value && typeof v.value === 'object') return Object.keys(v.value).length
  return 0
}

/** One row of the key editor: field/value, item, or member/score. */
export interface EditorRow {
  a: string
  b: string
  /** The stored bytes (URL-safe Base64) of a and b as loaded, sent back while their text is unchanged. */
  orig?: { a: string; b: string; a64: string; b64?: string }
}

export interface EditorModel {
  key: string
  /** The existing key's bytes (URL-safe Base64) when editing one; null for a new key. */
  keyB64: string | null
  type: RedisWritableType
  /** Seconds as typed; blank or 0: no expiry. */
  ttl: string
  value: string
  /** The string's stored bytes as loaded (URL-safe Base64, when not UTF-8) and its text then. */
  orig?: { value: string; b64: string }
  /** The string edited as hex digits instead of text (a value that is not UTF-8 opens so); null: as text. */
  hex?: string | null
  rows: EditorRow[]
}

export function emptyModel(type: RedisWritableType = 'string'): EditorModel {
  return { key: '', keyB64: null, type, ttl: '', value: '', rows: type === 'string' ? [] : [{ a: '', b: type === 'zset' ? '0' : '' }] }
}

/** The editor filled from a key's detail; its TTL is kept when the key has one. */
export function modelFromValue(v: RedisValue): EditorModel {
  const type = v.type as RedisWritableType
  const m: EditorModel = { key: v.key, keyB64: v.key_b64, type, ttl: v.ttl > 0 ? String(v.ttl) : '', value: '', rows: [] }
  if (type === 'string') m.value = typeof v.value === 'string' ? v.value : ''
  else if (type === 'hash') m.rows = Object.entries((v.value ?? {}) as Record<string, string>).map(([a, b]) => ({ a, b }))
  else if (type === 'list' || type === 'set') m.rows = ((v.value ?? []) as string[]).map((a) => ({ a, b: '' }))
  else if (type === 'zset') m.rows = ((v.value ?? []) as RedisScored[]).map((s) => ({ a: s.member, b: String(s.score) }))
  const raw = v.value_b64
  if (raw === undefined || raw === null) return m
  // The bytes as stored, in the same order as the texts above.
  if (type === 'string' && typeof raw === 'string') {
    m.orig = { value: m.value, b64: raw }
    m.hex = bytesToHex(b64ToBytes(raw))
  }
  else if (type === 'hash') {
    const pairs = Object.entries(raw as Record<string, string>)
    m.rows.forEach((r, i) => (r.orig = { a: r.a, b: r.b, a64: pairs[i]?.[0] ?? '', b64: pairs[i]?.[1] }))
  } else if (type === 'list' || type === 'set') m.rows.forEach((r, i) => (r.orig = { a: r.a, b: r.b, a64: (raw as string[])[i] ?? '' }))
  else if (type === 'zset') m.rows.forEach((r, i) => (r.orig = { a: r.a, b: r.b, a64: (raw as RedisScored[])[i]?.member ?? '' }))
  return m
}

/** The bytes to send for a text of a row: the stored ones while the text is unchanged, else null. */
const keptA = (r: EditorRow) => (r.orig && r.a === r.orig.a ? r.orig.a64 : null)
const keptB = (r: EditorRow) => (r.orig?.b64 !== undefined && r.b === r.orig.b ? r.orig.b64 : null)

const SCORE = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/

/**
 * The write request of an editor, or the first thing the server could not
 * be sent. The server checks the key and the element counts itself; only
 * what JSON cannot carry (a TTL or score that is no number) stops here.
 */
export function writeFromModel(m: EditorModel, db: number): { write: RedisWrite } | { error: string } {
  const ttlText = m.ttl.trim()
  if (ttlText && !/^\d+$/.test(ttlText)) return { error: `TTL 必须是不小于 0 的整数秒：${ttlText}` }
  // An existing key goes back by its bytes: its text may hold U+FFFD.
  const w: RedisWrite = m.keyB64 !== null ? { db, key_b64: m.keyB64, type: m.type, ttl: 0 } : { db, key: m.key, type: m.type, ttl: 0 }
  w.ttl = ttlText ? Number(ttlText) : 0
  switch (m.type) {
    case 'string':
      if (m.hex !== undefined && m.hex !== null) {
        const parsed = hexToBytes(m.hex)
        if ('error' in parsed) return { error: parsed.error }
        w.value_b64 = bytesToB64(parsed.bytes)
      } else if (m.orig && m.value === m.orig.value) w.value_b64 = m.orig.b64
      else w.value = m.value
      break
    case 'hash':
      w.fields = m.rows.map((r): RedisPair => {
        const a = keptA(r)
        const b = keptB(r)
        return { ...(a !== null ? { field_b64: a } : { field: r.a }), ...(b !== null ? { value_b64: b } : { value: r.b }) }
      })
      break
    case 'list':
    case 'set':
      if (m.rows.some((r) => keptA(r) !== null)) w.items_b64 = m.rows.map((r) => keptA(r) ?? textToB64(r.a))
      else w.items = m.rows.map((r) => r.a)
      break
    case 'zset': {
      const members: RedisScoredWrite[] = []
      for (const r of m.rows) {
        const s = r.b.trim()
        if (!SCORE.test(s)) return { error: `member ${r.a} 的分数不是数字：${s || '（空）'}` }
        const a = keptA(r)
        members.push(a !== null ? { member_b64: a, score: Number(s) } : { member: r.a, score: Number(s) })
      }
      w.members = members
      break
    }
  }
  return { write: w }
}

/** The string's bytes as the editor holds them: the loaded ones while the text is unchanged. */
function editorBytes(m: EditorModel): Uint8Array {
  if (m.orig && m.value === m.orig.value) return b64ToBytes(m.orig.b64)
  return new TextEncoder().encode(m.value)
}

/** Switches the string editor to hex digits of the bytes it holds. */
export function toHexMode(m: EditorModel) {
  if (m.hex === undefined || m.hex === null) m.hex = bytesToHex(editorBytes(m))
}

/**
 * Switches the string editor back to text. The bytes stay what the hex said
 * while the text is left as shown (bytes that are not UTF-8 read as U+FFFD);
 * returns why the hex is not bytes, leaving the editor in hex.
 */
export function toTextMode(m: EditorModel): string | null {
  if (m.hex === undefined || m.hex === null) return null
  const parsed = hexToBytes(m.hex)
  if ('error' in parsed) return parsed.error
  m.value = new TextDecoder().decode(parsed.bytes)
  m.orig = { value: m.value, b64: bytesToB64(parsed.bytes) }
  m.hex = null
  return null
}

/** The console's echo of a command: arguments with blanks or quotes shown quoted. */
export function quoteArgs(args: string[]): string {
  return args
    // eslint-disable-next-line no-control-regex
    .map((a) => (a === '' || /[\s"'\\\x00-\x1f]/.test(a) ? JSON.stringify(a) : a))
    .join(' ')
}

/**
 * Whether a key matches a SCAN pattern (* ? [set] [^set] [a-z], \ escapes),
 * so a key made here shows in the list only when the search would list it.
 */
export function globMatch(pattern: string, key: string): boolean {
  let re = '^'
  for (let i = 0; i < pattern.length; i++) {
    const c = pattern[i]!
    if (c === '*') re += '[\\s\\S]*'
    else if (c === '?') re += '[\\s\\S]'
    else if (c === '\\' && i + 1 < pattern.length) re += escapeRe(pattern[++i]!)
    else if (c === '[') {
      const end = pattern.indexOf(']', i + 2)
      if (end < 0) {
        re += '\\['
        continue
      }
      let body = pattern.slice(i + 1, end)
      const negate = body.startsWith('^')
      if (negate) body = body.slice(1)
      re += `[${negate ? '^' : ''}${body.replace(/[\]\\^]/g, (m) => '\\' + m)}]`
      i = end
    } else re += escapeRe(c)
  }
  try {
    return new RegExp(re + '$').test(key)
  } catch {
    return false
  }
}

function escapeRe(c: string): string {
  return c.replace(/[.*+?^${}()|[\]\\/-]/g, '\\$&')
}

/** URL-safe Base64 (no padding) of bytes. */
export function bytesToB64(bytes: Uint8Array): string {
  let bin = ''
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
}

/** The bytes of URL-safe Base64 (padding optional). */
export function b64ToBytes(b64: string): Uint8Array {
  const bin = atob(b64.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - (b64.length % 4)) % 4))
  const out = new Uint8Array(bin.length)
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i)
  return out
}

/** The key_b64 of a key typed as text (its UTF-8 bytes). */
export function textToB64(text: string): string {
  return bytesToB64(new TextEncoder().encode(text))
}

/** A key_b64 as text, bytes that are not UTF-8 shown as U+FFFD. */
export function b64ToText(b64: string): string {
  return new TextDecoder().decode(b64ToBytes(b64))
}

/**
 * The export request of a menu choice ("keys-csv", "keys-json", "key-json", "key-resp"): the key
 * list of the search `pattern`, or the contents of the ticked keys, sent as their key_b64 so that
 * a name that is not UTF-8 is exported under its own bytes.
 */
export function redisExportRequest(what: string, db: number, pattern: string, tickedB64: Iterable<string>): RedisExportRequest {
  const [scope, format] = what.split('-')
  if (scope === 'keys') return { scope: 'redis-keys', format: format as 'csv' | 'json', db, pattern }
  return { scope: 'redis-key', format: format as 'json' | 'resp', db, keys_b64: [...tickedB64] }
}

/**
 * One shown element of a collection with its stored bytes (URL-safe Base64),
 * which an element edit names it by: a hash field and value, a list or set
 * element, a zset member and score, a stream entry.
 */
export interface Elem {
  a: string
  a64: string
  b?: string
  b64?: string
  score?: number
  values?: Record<string, string>
}

/**
 * The elements of a detail or of one page. The texts come from the bytes
 * when the server sent them (`value_b64`), so two binary names that read
 * alike stay two elements.
 */
export function elemsOf(type: string, value: RedisValue['value'], valueB64?: RedisValue['value']): Elem[] {
  const raw = valueB64 ?? null
  if (value === null || typeof value === 'string') return []
  switch (type) {
    case 'hash':
      if (raw && typeof raw === 'object' && !Array.isArray(raw))
        return Object.entries(raw as Record<string, string>).map(([f, v]) => ({ a: b64ToText(f), a64: f, b: b64ToText(v), b64: v }))
      return Object.entries(value as Record<string, string>).map(([f, v]) => ({ a: f, a64: textToB64(f), b: v, b64: textToB64(v) }))
    case 'list':
    case 'set':
      if (Array.isArray(raw)) return (raw as string[]).map((e) => ({ a: b64ToText(e), a64: e }))
      return (value as string[]).map((e) => ({ a: e, a64: textToB64(e) }))
    case 'zset':
      if (Array.isArray(raw)) return (raw as RedisScored[]).map((m) => ({ a: b64ToText(m.member), a64: m.member, score: m.score }))
      return (value as RedisScored[]).map((m) => ({ a: m.member, a64: textToB64(m.member), score: m.score }))
    case 'stream':
      // Entry ids are ASCII; the fields are shown as text.
      return (value as RedisStreamEntry[]).map((e) => ({ a: e.id, a64: textToB64(e.id), values: e.values }))
    default:
      return []
  }
}

/**
 * Adds a "load more" page to the elements shown. A list and a stream go on
 * where they were; a hash, set or zset is scanned again, and an element
 * already shown (by its bytes) is not added twice. Returns how many were new.
 */
export function mergeElems(type: string, shown: Elem[], seen: Set<string>, page: Elem[]): number {
  let added = 0
  const dedup = type === 'hash' || type === 'set' || type === 'zset'
  for (const e of page) {
    if (dedup) {
      if (seen.has(e.a64)) continue
      seen.add(e.a64)
    }
    shown.push(e)
    added++
  }
  return added
}

/** The value and value_b64 of the elements, for the whole-key editor once every page is loaded. */
export function valueOfElems(type: string, elems: Elem[]): Pick<RedisValue, 'value' | 'value_b64'> {
  switch (type) {
    case 'hash':
      return {
        value: Object.fromEntries(elems.map((e) => [e.a, e.b ?? ''])),
        value_b64: Object.fromEntries(elems.map((e) => [e.a64, e.b64 ?? ''])),
      }
    case 'list':
    case 'set':
      return { value: elems.map((e) => e.a), value_b64: elems.map((e) => e.a64) }
    case 'zset':
      return {
        value: elems.map((e) => ({ member: e.a, score: e.score ?? 0 })),
        value_b64: elems.map((e) => ({ member: e.a64, score: e.score ?? 0 })),
      }
    case 'stream':
      return { value: elems.map((e) => ({ id: e.a, values: e.values ?? {} })) }
    default:
      return { value: null }
  }
}

/** Bytes as hex digits, two a byte, separated by spaces and 16 to a line. */
export function bytesToHex(bytes: Uint8Array): string {
  const lines: string[] = []
  for (let off = 0; off < bytes.length; off += 16)
    lines.push(Array.from(bytes.subarray(off, off + 16), (b) => b.toString(16).padStart(2, '0')).join(' '))
  return lines.join('\n')
}

/** The bytes of hex digits (white space anywhere is ignored), or the reason they are not bytes. */
export function hexToBytes(hex: string): { bytes: Uint8Array } | { error: string } {
  const digits = hex.replace(/\s+/g, '')
  const bad = digits.match(/[^0-9a-fA-F]/)
  if (bad) return { error: `十六进制内容中有无效字符：${bad[0]}` }
  if (digits.length % 2) return { error: '十六进制内容的位数必须是偶数（每个字节两位）' }
  const out = new Uint8Array(digits.length / 2)
  for (let i = 0; i < out.length; i++) out[i] = parseInt(digits.slice(i * 2, i * 2 + 2), 16)
  return { bytes: out }
}

/** The inputs of the element editor; which of them count depends on the type. */
export interface ElemForm {
  /** hash field, list element, set or zset member */
  a: string
  /** hash value */
  b: string
  score: string
  where: 'head' | 'tail'
  /** stream entry id; blank: the server's next id */
  id: string
  fields: { f: string; v: string }[]
}

export function elemForm(type: string, shown: Elem | null): ElemForm {
  return {
    a: shown?.a ?? '',
    b: shown?.b ?? '',
    score: shown?.score !== undefined ? String(shown.score) : '0',
    where: 'tail',
    id: '',
    fields: type === 'stream' ? [{ f: '', v: '' }] : [],
  }
}

export type ElemAction = 'add' | 'set' | 'delete'

/**
 * The body of an element edit (without db and key), or what stops it here.
 * The element shown is named by its bytes; a text left as loaded goes back
 * as its bytes, an edited one as typed.
 */
export function elementRequest(
  type: string,
  action: ElemAction,
  shown: Elem | null,
  index: number | null,
  f: ElemForm,
): { body: Record<string, unknown> } | { error: string } {
  const body: Record<string, unknown> = { type, action }
  const keptA = (name: string) => (shown && action === 'set' && f.a === shown.a ? { [`${name}_b64`]: shown.a64 } : { [name]: f.a })
  switch (type) {
    case 'hash':
      if (action === 'delete') return { body: { ...body, field_b64: shown?.a64 } }
      if (action === 'set') body.old_field_b64 = shown?.a64
      Object.assign(body, keptA('field'))
      Object.assign(body, shown && action === 'set' && f.b === shown.b && shown.b64 !== undefined ? { value_b64: shown.b64 } : { value: f.b })
      return { body }
    case 'set':
    case 'zset':
      if (action === 'delete') return { body: { ...body, member_b64: shown?.a64 } }
      if (action === 'set') body.old_member_b64 = shown?.a64
      Object.assign(body, keptA('member'))
      if (type === 'zset') {
        const s = f.score.trim()
        if (!SCORE.test(s)) return { error: `分数不是数字：${s || '（空）'}` }
        body.score = Number(s)
      }
      return { body }
    case 'list':
      if (action === 'add') return { body: { ...body, where: f.where, value: f.a } }
      body.index = index
      if (action === 'delete') return { body: { ...body, value_b64: shown?.a64 } }
      return { body: { ...body, old_value_b64: shown?.a64, ...keptA('value') } }
    case 'stream':
      if (action === 'delete') return { body: { ...body, id: shown?.a } }
      if (action === 'set') return { error: 'stream 的消息不能修改，只能新增或删除' }
      return {
        body: { ...body, id: f.id.trim() || '*', fields: f.fields.filter((r) => r.f !== '' || r.v !== '').map((r) => ({ field: r.f, value: r.v })) },
      }
    default:
      return { error: `暂不支持逐个编辑类型 ${type} 的元素` }
  }
}

/** The element as it stands after an add or a replace made from the form (`id`: a new stream entry's). */
export function elemAfter(type: string, action: ElemAction, shown: Elem | null, f: ElemForm, id?: string): Elem {
  if (type === 'stream') return { a: id ?? '', a64: textToB64(id ?? ''), values: Object.fromEntries(f.fields.map((r) => [r.f, r.v])) }
  const kept = shown !== null && action === 'set' && f.a === shown.a
  const e: Elem = { a: f.a, a64: kept ? shown.a64 : textToB64(f.a) }
  if (type === 'hash') {
    const keptB = shown !== null && action === 'set' && f.b === shown.b && shown.b64 !== undefined
    e.b = f.b
    e.b64 = keptB ? shown.b64 : textToB64(f.b)
  }
  if (type === 'zset') e.score = Number(f.score.trim())
  return e
}
