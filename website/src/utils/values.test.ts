import { describe, expect, it } from 'vitest'
import { columnKind, editableText, inputProblem, isHexForm, keyValue, timeLiteral, valueBytes } from './values'

describe('columnKind', () => {
  it.each([
    // MySQL COLUMN_TYPE texts
    { engine: 'mysql', type: 'datetime', kind: 'timestamp' },
    { engine: 'mysql', type: 'datetime(6)', kind: 'timestamp' },
    { engine: 'mysql', type: 'datetime /* mariadb-5.3 */', kind: 'timestamp' },
    { engine: 'mysql', type: 'timestamp(3)', kind: 'timestamp' },
    { engine: 'mysql', type: 'date', kind: 'date' },
    { engine: 'mysql', type: 'time(3)', kind: 'plain' },
    { engine: 'mysql', type: 'blob', kind: 'bytes' },
    { engine: 'mysql', type: 'LONGBLOB', kind: 'bytes' },
    { engine: 'mysql', type: 'varbinary(16)', kind: 'bytes' },
    { engine: 'mysql', type: 'binary(4)', kind: 'bytes' },
    { engine: 'mysql', type: 'bit(8)', kind: 'bytes' },
    { engine: 'mysql', type: 'point', kind: 'bytes' },
    { engine: 'mysql', type: 'text', kind: 'plain' },
    { engine: 'mysql', type: 'varchar(64)', kind: 'plain' },
    { engine: 'mysql', type: 'bigint(20) unsigned', kind: 'plain' },
    // PostgreSQL format_type texts
    { engine: 'postgres', type: 'timestamp without time zone', kind: 'timestamp' },
    { engine: 'postgres', type: 'timestamp(3) without time zone', kind: 'timestamp' },
    { engine: 'postgres', type: 'timestamp with time zone', kind: 'timestamptz' },
    { engine: 'postgres', type: 'timestamp(0) with time zone', kind: 'timestamptz' },
    { engine: 'postgres', type: 'date', kind: 'date' },
    { engine: 'postgres', type: 'time with time zone', kind: 'plain' },
    { engine: 'postgres', type: 'bytea', kind: 'bytea' },
    { engine: 'postgres', type: 'bytea[]', kind: 'plain' },
    { engine: 'postgres', type: 'timestamp with time zone[]', kind: 'plain' },
    // BIT is text on PostgreSQL, and an unknown engine changes nothing.
    { engine: 'postgres', type: 'bit(8)', kind: 'plain' },
    { engine: undefined, type: 'datetime', kind: 'plain' },
  ] as const)('$engine $type → $kind', ({ engine, type, kind }) => {
    expect(columnKind(engine, type)).toBe(kind)
  })
})

describe('timeLiteral', () => {
  it.each([
    // The API's offset says nothing about a wall clock: it goes, whatever it was.
    { v: '2006-02-15T04:34:33Z', kind: 'timestamp', out: '2006-02-15 04:34:33' },
    { v: '2006-02-15T04:34:33+08:00', kind: 'timestamp', out: '2006-02-15 04:34:33' },
    { v: '2006-02-15T04:34:33.000125-05:00', kind: 'timestamp', out: '2006-02-15 04:34:33.000125' },
    // An instant keeps its offset, in PostgreSQL's own form.
    { v: '2006-02-15T04:34:33+08:00', kind: 'timestamptz', out: '2006-02-15 04:34:33+08' },
    { v: '2006-02-15T04:34:33.5+05:30', kind: 'timestamptz', out: '2006-02-15 04:34:33.5+05:30' },
    { v: '2006-02-15T04:34:33Z', kind: 'timestamptz', out: '2006-02-15 04:34:33+00' },
    { v: '2006-02-15T04:34:33-03:00', kind: 'timestamptz', out: '2006-02-15 04:34:33-03' },
    { v: '2006-02-15T00:00:00Z', kind: 'date', out: '2006-02-15' },
    { v: '2006-02-15T00:00:00+08:00', kind: 'date', out: '2006-02-15' },
    // Texts the server sent as its own already stay.
    { v: '0000-00-00 00:00:00', kind: 'timestamp', out: '0000-00-00 00:00:00' },
    { v: 'infinity', kind: 'timestamptz', out: 'infinity' },
    { v: '04:34:33+08', kind: 'plain', out: '04:34:33+08' },
    // Only time columns are converted: a text column may hold such text.
    { v: '2006-02-15T04:34:33Z', kind: 'plain', out: '2006-02-15T04:34:33Z' },
  ] as const)('$v ($kind) → $out', ({ v, kind, out }) => {
    expect(timeLiteral(v, kind)).toBe(out)
  })

  it('leaves null alone', () => {
    expect(timeLiteral(null, 'timestamp')).toBeNull()
  })
})

describe('binary values', () => {
  const hex = (b: Uint8Array) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('')

  it.each([
    // Bytes that are not UTF-8 arrive in the hex form.
    { v: '0xff00', bytes: 'ff00', hexForm: true },
    { v: '0x00ff4142', bytes: '00ff4142', hexForm: true },
    // UTF-8 bytes arrive as their text, so a hex-looking text whose bytes
    // would be UTF-8 is that text, not hex.
    { v: '0x4142', bytes: '307834313432', hexForm: false },
    { v: '0x', bytes: '3078', hexForm: false },
    { v: 'AB', bytes: '4142', hexForm: false },
    { v: 'é', bytes: 'c3a9', hexForm: false },
    { v: '0xFF00', bytes: '307846463030', hexForm: false },
  ])('$v → $bytes', ({ v, bytes, hexForm }) => {
    expect(hex(valueBytes(v))).toBe(bytes)
    expect(isHexForm(v)).toBe(hexForm)
  })

  it('PostgreSQL bytes are edited and sent as keys in the \\x form', () => {
    expect(editableText('0xff00', 'bytea')).toBe('\\xff00')
    expect(editableText('AB', 'bytea')).toBe('\\x4142')
    expect(editableText('', 'bytea')).toBe('\\x')
    expect(editableText(null, 'bytea')).toBeNull()
    expect(keyValue('0xff00', 'bytea')).toBe('\\xff00')
  })

  it('MySQL bytes: a text key goes as text, bytes that are not text cannot be sent', () => {
    expect(keyValue('AB', 'bytes')).toBe('AB')
    expect(keyValue('0xff00', 'bytes')).toBeUndefined()
    expect(keyValue(null, 'bytes')).toBeNull()
  })

  it.each([
    { text: '\\x4142', ok: true },
    { text: '\\x', ok: true },
    { text: '\\xABcd', ok: true },
    { text: '0x4142', ok: false },
    { text: '\\x414', ok: false },
    { text: 'AB', ok: false },
    { text: ' \\x4142', ok: false },
  ])('bytea input $text: ok $ok', ({ text, ok }) => {
    expect(inputProblem('bytea', text) === null).toBe(ok)
    expect(inputProblem('plain', text)).toBeNull()
  })
})
