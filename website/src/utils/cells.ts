import type { CellValue, ColumnInfo } from '@/api'
import { codePoints, shorten } from './text'

export type CellKind = 'null' | 'number' | 'bool' | 'text' | 'binary' | 'empty'

export interface CellDisplay {
  kind: CellKind
  /** What the grid shows (possibly shortened). */
  text: string
  /** The full text when `text` is shortened, for the detail popover. */
  full?: string
}

export const CELL_MAX_CHARS = 80

const BINARY_TYPE = /(blob|binary|bytea|varbinary)/i
const HEX = /^0x(?:[0-9a-f]{2})*$/

/**
 * The server sends bytes that are not UTF-8 as "0x" + hex; only a binary
 * column makes that reading certain, elsewhere it could be real text.
 */
export function displayCell(v: CellValue, dataType = ''): CellDisplay {
  if (v === null) return { kind: 'null', text: 'NULL' }
  if (typeof v === 'boolean') return { kind: 'bool', text: v ? 'true' : 'false' }
  if (typeof v === 'number') return { kind: 'number', text: String(v) }
  if (v === '') return { kind: 'empty', text: '' }
  const binary = BINARY_TYPE.test(dataType) && HEX.test(v)
  if (binary) {
    const bytes = (v.length - 2) / 2
    return bytes > 16 ? { kind: 'binary', text: `${v.slice(0, 34)}… (${bytes} 字节)`, full: v } : { kind: 'binary', text: v }
  }
  const oneLine = v.replace(/\r?\n/g, '↵')
  if (codePoints(oneLine) > CELL_MAX_CHARS || oneLine !== v) {
    return { kind: 'text', text: shorten(oneLine, CELL_MAX_CHARS), full: v }
  }
  return { kind: 'text', text: v }
}

/** Primary-key values of a row, as the server sent them, to locate it for update/delete. */
export function rowKeys(row: CellValue[], columns: string[], primaryKeys: string[]): Record<string, CellValue> | null {
  if (!primaryKeys.length) return null
  const keys: Record<string, CellValue> = {}
  for (const k of primaryKeys) {
    const i = columns.indexOf(k)
    if (i < 0) return null
    keys[k] = row[i] ?? null
  }
  return keys
}

export interface FieldEdit {
  name: string
  /** Text as typed; ignored when `isNull`. */
  text: string
  isNull: boolean
  /** True once the user touched the field. */
  changed: boolean
}

/** Starting fields for editing a row (or an empty row to insert). */
export function editFields(columns: ColumnInfo[], row?: CellValue[], rowColumns?: string[]): FieldEdit[] {
  return columns.map((c) => {
    if (!row || !rowColumns) return { name: c.name, text: '', isNull: false, changed: false }
    const v = row[rowColumns.indexOf(c.name)] ?? null
    return { name: c.name, text: v === null ? '' : String(v), isNull: v === null, changed: false }
  })
}

/**
 * Values to send: only touched fields. Text goes as typed and the server
 * converts it to the column's type; NULL goes as null.
 */
export function changedValues(fields: FieldEdit[]): Record<string, CellValue> {
  const out: Record<string, CellValue> = {}
  for (const f of fields) if (f.changed) out[f.name] = f.isNull ? null : f.text
  return out
}
