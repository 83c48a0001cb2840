// Copying and arranging fetched result rows in the browser.
import type { CellValue } from '@/api'
import { isPostgresDialect } from './engines'
import { isHexForm, literalValue, type ColumnKind } from './values'

export type CopyFormat = 'tsv' | 'csv' | 'json' | 'insert'

function plain(v: CellValue): string {
  return v === null ? '' : String(v)
}

// Tabs and line breaks inside a value would break the columns a spreadsheet reads.
function tsvCell(v: CellValue): string {
  return v === null ? 'NULL' : plain(v).replace(/[\t\r\n]/g, ' ')
}

function csvCell(v: CellValue): string {
  if (v === null) return ''
  const s = plain(v)
  return /[",\r\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s
}

export function quoteIdent(name: string, engine: string): string {
  return isPostgresDialect(engine) ? `"${name.replace(/"/g, '""')}"` : `\`${name.replace(/`/g, '``')}\``
}

export function sqlLiteral(v: CellValue, engine: string, kind: ColumnKind = 'plain'): string {
  if (v === null) return 'NULL'
  // MySQL bytes that are not text: a hex literal is the only way to write them.
  if (kind === 'bytes' && typeof v === 'string' && isHexForm(v)) return v
  if (typeof v === 'number') return Number.isFinite(v) ? String(v) : 'NULL'
  if (typeof v === 'boolean') return isPostgresDialect(engine) ? (v ? 'TRUE' : 'FALSE') : v ? '1' : '0'
  // MySQL reads a backslash in a literal as an escape unless NO_BACKSLASH_ESCAPES is on.
  const body = isPostgresDialect(engine) ? v.replace(/'/g, "''") : v.replace(/\\/g, '\\\\').replace(/'/g, "''")
  return `'${body}'`
}

/**
 * The rows as text in one of the copy formats; INSERT names the given table.
 * `kinds` (per column) puts times and bytes in the engine's own literal form,
 * the form the grid shows and the server reads back.
 */
export function formatRows(
  fmt: CopyFormat,
  columns: string[],
  rows: CellValue[][],
  engine: string,
  table = 'table_name',
  kinds: readonly ColumnKind[] = [],
): string {
  if (fmt === 'insert') {
    const target = table.split('.').map((p) => quoteIdent(p, engine)).join('.')
    const cols = columns.map((c) => quoteIdent(c, engine)).join(', ')
    const literal = (v: CellValue, j: number) => {
      const kind = kinds[j] ?? 'plain'
      return sqlLiteral(kind === 'bytes' ? v : literalValue(v, kind), engine, kind)
    }
    return rows.map((r) => `INSERT INTO ${target} (${cols}) VALUES (${r.map(literal).join(', ')});`).join('\n')
  }
  if (kinds.length) rows = rows.map((r) => r.map((v, j) => literalValue(v, kinds[j] ?? 'plain')))
  switch (fmt) {
    case 'tsv':
      return [columns.map(tsvCell), ...rows.map((r) => r.map(tsvCell))].map((r) => r.join('\t')).join('\n')
    case 'csv':
      return [columns.map(csvCell), ...rows.map((r) => r.map(csvCell))].map((r) => r.join(',')).join('\r\n')
    case 'json':
      return JSON.stringify(rows.map((r) => Object.fromEntries(columns.map((c, j) => [c, r[j] ?? null]))), null, 2)
  }
}

/** Order for sorting a column: NULL first, numbers by value, the rest as text with numbers inside read as numbers. */
export function compareCells(a: CellValue, b: CellValue): number {
  if (a === b) return 0
  if (a === null) return -1
  if (b === null) return 1
  if (typeof a === 'number' && typeof b === 'number') return a - b
  const na = Number(a)
  const nb = Number(b)
  if (typeof a !== 'boolean' && typeof b !== 'boolean' && a !== '' && b !== '' && Number.isFinite(na) && Number.isFinite(nb)) return na - nb
  return String(a).localeCompare(String(b), undefined, { numeric: true })
}

/** Indexes of the rows where any cell contains the text (case-insensitive; "null" finds NULL). */
export function filterRows(rows: CellValue[][], text: string): number[] {
  const q = text.trim().toLowerCase()
  const out: number[] = []
  rows.forEach((r, i) => {
    if (!q || r.some((v) => (v === null ? 'null' : String(v).toLowerCase()).includes(q))) out.push(i)
  })
  return out
}

/** The table a plain single-table SELECT reads, for naming INSERT statements. */
export function guessTable(statement: string): string | null {
  const m = /^\s*select\b[\s\S]*?\bfrom\s+((?:[`"]?[\w$]+[`"]?\.)?[`"]?[\w$]+[`"]?)\s*(?:$|where\b|order\b|limit\b|group\b|;|as\b|[\w$]+\s*$)/i.exec(statement)
  if (!m || /\bjoin\b/i.test(statement)) return null
  return m[1]!.replace(/[`"]/g, '')
}
