import type { CellValue, Engine } from '@/api'

/**
 * How the grid and the row editor treat a column's values, decided from the
 * type the columns endpoint reports (MySQL COLUMN_TYPE, PostgreSQL
 * format_type):
 * - `timestamp`: a wall clock without zone (MySQL DATETIME/TIMESTAMP,
 *   PostgreSQL timestamp). The API sends it as RFC 3339 with some offset; the
 *   wall clock is the stored value, the offset says nothing about it.
 * - `timestamptz`: PostgreSQL timestamp with time zone, an instant.
 * - `date`: a calendar day, sent as midnight in RFC 3339.
 * - `bytea`: PostgreSQL bytes; the server reads a text argument in its
 *   `\x` hex form as bytes, so they can be edited in that form.
 * - `bytes`: MySQL bytes (BLOB, BINARY, VARBINARY, BIT, spatial types). Row
 *   values travel as text and MySQL stores a text's own bytes, so there is
 *   no way to write arbitrary bytes back: read-only.
 * Everything else (TIME and timetz included, which the API sends as the
 * server's own text) is `plain` and goes back as shown.
 * The type may be the columns endpoint's or a query answer's column_types
 * entry (the driver's names: DATETIME, TIMESTAMPTZ, BYTEA, VARBINARY, ...).
 */
export type ColumnKind = 'plain' | 'timestamp' | 'timestamptz' | 'date' | 'bytea' | 'bytes'

const MYSQL_BYTES =
  /^(?:(?:tiny|medium|long)?blob|(?:var)?binary|bit|geometry|point|linestring|polygon|multipoint|multilinestring|multipolygon|geometrycollection)\b/

export function columnKind(engine: Engine | undefined, dataType: string | undefined): ColumnKind {
  const t = (dataType ?? '').trim().toLowerCase()
  // Arrays travel as the server's array text and go back the same way.
  if (t.endsWith(']')) return 'plain'
  if (engine === 'postgres') {
    // The query answer names types as the driver does (TIMESTAMPTZ, TIMESTAMP, ...).
    if (/^timestamp(?:\(\d+\))? with time zone$/.test(t) || t === 'timestamptz') return 'timestamptz'
    if (/^timestamp(?:\(\d+\))?(?: without time zone)?$/.test(t)) return 'timestamp'
    if (t === 'date') return 'date'
    if (t === 'bytea') return 'bytea'
    return 'plain'
  }
  if (engine === 'mysql') {
    if (/^(?:datetime|timestamp)\b/.test(t)) return 'timestamp'
    if (/^date\b/.test(t)) return 'date'
    if (MYSQL_BYTES.test(t)) return 'bytes'
  }
  return 'plain'
}

export function isBinaryKind(kind: ColumnKind): boolean {
  return kind === 'bytea' || kind === 'bytes'
}

const RFC3339 = /^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2}:\d{2}(?:\.\d+)?)(Z|[+-]\d{2}:\d{2})$/

/** PostgreSQL's own offset form: +08, -03, +05:30, +00 for UTC. */
function pgOffset(offset: string): string {
  if (offset === 'Z') return '+00'
  return offset.endsWith(':00') ? offset.slice(0, 3) : offset
}

/**
 * A time value in the engine's own literal form, as the server prints it and
 * reads it back: 2006-02-15 04:34:33[.ffffff], with the offset only for an
 * instant (2006-02-15 04:34:33+08), and 2006-02-15 for a day. Values that are
 * not RFC 3339 (MySQL zero dates, PostgreSQL infinity) came as the server's
 * text already and stay as they are.
 */
export function timeLiteral(v: CellValue, kind: ColumnKind): CellValue {
  if (typeof v !== 'string') return v
  if (kind !== 'timestamp' && kind !== 'timestamptz' && kind !== 'date') return v
  const m = RFC3339.exec(v)
  if (!m) return v
  const [, day, clock, offset] = m
  if (kind === 'date') return day!
  if (kind === 'timestamp') return `${day} ${clock}`
  return `${day} ${clock}${pgOffset(offset!)}`
}

const HEX_TEXT = /^0x((?:[0-9a-f]{2})*)$/

function hexToBytes(hex: string): Uint8Array {
  const out = new Uint8Array(hex.length / 2)
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16)
  return out
}

function isUtf8(bytes: Uint8Array): boolean {
  try {
    new TextDecoder('utf-8', { fatal: true }).decode(bytes)
    return true
  } catch {
    return false
  }
}

/**
 * The bytes behind a binary value as the API sends it: bytes that are UTF-8
 * arrive as their text, other bytes as "0x" + hex. A "0x…" text whose hex
 * would decode to UTF-8 cannot be the hex form (those bytes would have come
 * as text), so it is the text itself. The one reading that stays open — a
 * value whose stored bytes are literally "0x" and hex digits of non-UTF-8
 * bytes — is taken as hex, the only likely meaning.
 */
export function valueBytes(v: string): Uint8Array {
  const m = HEX_TEXT.exec(v)
  if (m) {
    const bytes = hexToBytes(m[1]!)
    if (!isUtf8(bytes)) return bytes
  }
  return new TextEncoder().encode(v)
}

/** Whether a binary value arrived in the "0x" hex form (its bytes are not text). */
export function isHexForm(v: string): boolean {
  const m = HEX_TEXT.exec(v)
  return !!m && !isUtf8(hexToBytes(m[1]!))
}

/** PostgreSQL's hex input form of bytes: \x4142. */
export function byteaLiteral(bytes: Uint8Array): string {
  let out = '\\x'
  for (const b of bytes) out += b.toString(16).padStart(2, '0')
  return out
}

export const BYTEA_INPUT = /^\\x(?:[0-9a-fA-F]{2})*$/

/** A problem with what was typed into a column of this kind, or null. */
export function inputProblem(kind: ColumnKind, text: string): string | null {
  if (kind === 'bytea' && !BYTEA_INPUT.test(text)) return '请以 \\x 开头的十六进制输入字节，例如 \\x4142'
  return null
}

/** A value in the form the editor shows and the server reads back. */
export function editableText(v: CellValue, kind: ColumnKind): CellValue {
  if (v === null) return null
  if (kind === 'bytea' && typeof v === 'string') return byteaLiteral(valueBytes(v))
  return timeLiteral(v, kind)
}

/**
 * A primary-key value as the server must receive it to find the row, or
 * undefined when it cannot be sent: MySQL bytes that are not text cannot
 * travel in a text argument.
 */
export function keyValue(v: CellValue, kind: ColumnKind): CellValue | undefined {
  if (kind === 'bytes' && typeof v === 'string' && isHexForm(v)) return undefined
  return editableText(v, kind)
}

/** Kinds of a query answer's columns, from its column_types (plain where unknown). */
export function resultKinds(engine: Engine | string | undefined, columnTypes: readonly string[] | undefined, count: number): ColumnKind[] {
  const e = engine === 'postgres' || engine === 'mysql' ? engine : undefined
  return Array.from({ length: count }, (_, j) => columnKind(e, columnTypes?.[j]))
}

/** Whether a column holds JSON documents (PostgreSQL json/jsonb, MySQL JSON). */
export function isJsonType(dataType: string | undefined): boolean {
  return /^jsonb?$/.test((dataType ?? '').trim().toLowerCase())
}

/**
 * A value as every copy format writes it: times in the engine's literal
 * form, PostgreSQL bytes in their \x form, everything else as received (MySQL
 * bytes that are not text stay "0x" + hex).
 */
export function literalValue(v: CellValue, kind: ColumnKind): CellValue {
  if (v === null) return null
  if (kind === 'bytea' && typeof v === 'string') return byteaLiteral(valueBytes(v))
  return timeLiteral(v, kind)
}

/** JSON text laid out for reading, or null when it does not parse. */
export function prettyJson(text: string): string | null {
  try {
    return JSON.stringify(JSON.parse(text), null, 2)
  } catch {
    return null
  }
}
