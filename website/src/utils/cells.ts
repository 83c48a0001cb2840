import type { CellValue, ColumnInfo } from '@/api'
import { codePoints, shorten } from './text'
import { editableText, inputProblem, isBinaryKind, isHexForm, keyValue, prettyJson, timeLiteral, type ColumnKind } from './values'

export type CellKind = 'null' | 'number' | 'bool' | 'text' | 'binary' | 'empty'

export interface CellDisplay {
  kind: CellKind
  /** What the grid shows (possibly shortened). */
  text: string
  /** The full text when `text` is shortened, for the detail popover. */
  full?: string
}

export const CELL_MAX_CHARS = 80

/**
 * The server sends bytes that are not UTF-8 as "0x" + hex; only a binary
 * column makes that reading certain, elsewhere it could be real text. Times
 * are shown in the engine's own literal form (see timeLiteral).
 */
export function displayCell(value: CellValue, column: ColumnKind = 'plain', json = false): CellDisplay {
  const v = timeLiteral(value, column)
  if (v === null) return { kind: 'null', text: 'NULL' }
  if (typeof v === 'boolean') return { kind: 'bool', text: v ? 'true' : 'false' }
  if (typeof v === 'number') return { kind: 'number', text: String(v) }
  if (v === '') return { kind: 'empty', text: '' }
  if (isBinaryKind(column) && isHexForm(v)) {
    const bytes = (v.length - 2) / 2
    return bytes > 16
      ? { kind: 'binary', text: `${v.slice(0, 34)}… (${bytes} 字节)`, full: v }
      : { kind: 'binary', text: `${v} (${bytes} 字节)` }
  }
  const oneLine = v.replace(/\r?\n/g, '↵')
  // A JSON document opens laid out for reading, whatever its length.
  const pretty = json ? prettyJson(v) : null
  if (pretty !== null && (pretty !== v || codePoints(oneLine) > CELL_MAX_CHARS)) {
    return { kind: 'text', text: shorten(oneLine, CELL_MAX_CHARS), full: pretty }
  }
  if (codePoints(oneLine) > CELL_MAX_CHARS || oneLine !== v) {
    return { kind: 'text', text: shorten(oneLine, CELL_MAX_CHARS), full: v }
  }
  return { kind: 'text', text: v }
}

/**
 * Primary-key values of a row, to locate it for update/delete: as received,
 * times in the engine's literal form, PostgreSQL bytes in their \x form.
 * Null when the table has no key or a key value cannot be sent.
 */
export function rowKeys(
  row: CellValue[],
  columns: string[],
  primaryKeys: string[],
  kinds: ReadonlyMap<string, ColumnKind> = new Map(),
): Record<string, CellValue> | null {
  if (!primaryKeys.length) return null
  const keys: Record<string, CellValue> = {}
  for (const k of primaryKeys) {
    const i = columns.indexOf(k)
    if (i < 0) return null
    const v = keyValue(row[i] ?? null, kinds.get(k) ?? 'plain')
    if (v === undefined) return null
    keys[k] = v
  }
  return keys
}

export interface FieldEdit {
  name: string
  kind: ColumnKind
  /** Text as typed; ignored when `isNull`. */
  text: string
  isNull: boolean
  /** The row's value when editing (null for a new row): what "changed" compares with. */
  original: { text: string; isNull: boolean } | null
  /** True once the user touched the field. */
  touched: boolean
  /** Why the field cannot be written from here, or null. */
  readOnly: string | null
}

export const BYTES_READ_ONLY = '二进制列只读：字节无法以文本写回'

/** Starting fields for editing a row (or an empty row to insert). */
export function editFields(
  columns: ColumnInfo[],
  kinds: ReadonlyMap<string, ColumnKind>,
  row?: CellValue[],
  rowColumns?: string[],
): FieldEdit[] {
  return columns.map((c) => {
    const kind = kinds.get(c.name) ?? 'plain'
    const readOnly = kind === 'bytes' ? BYTES_READ_ONLY : null
    if (!row || !rowColumns) return { name: c.name, kind, text: '', isNull: false, original: null, touched: false, readOnly }
    const v = editableText(row[rowColumns.indexOf(c.name)] ?? null, kind)
    const text = v === null ? '' : String(v)
    return { name: c.name, kind, text, isNull: v === null, original: { text, isNull: v === null }, touched: false, readOnly }
  })
}

/**
 * Whether the field goes into the request: never when read-only; for a new
 * row once touched (an emptied field then means ""); for an existing row only
 * when it differs from the row's value, so untouched or restored columns are
 * never rewritten from their display form.
 */
export function isChanged(f: FieldEdit): boolean {
  if (f.readOnly) return false
  if (!f.original) return f.touched
  if (f.isNull !== f.original.isNull) return true
  return !f.isNull && f.text !== f.original.text
}

/** The first field whose typed text the server could not read as intended. */
export function fieldProblem(fields: FieldEdit[]): { name: string; message: string } | null {
  for (const f of fields) {
    if (!isChanged(f) || f.isNull) continue
    const message = inputProblem(f.kind, f.text)
    if (message) return { name: f.name, message }
  }
  return null
}

/**
 * Values to send: only changed fields. Text goes as typed and the server
 * converts it to the column's type; NULL goes as null.
 */
export function changedValues(fields: FieldEdit[]): Record<string, CellValue> {
  const out: Record<string, CellValue> = {}
  for (const f of fields) if (isChanged(f)) out[f.name] = f.isNull ? null : f.text
  return out
}
