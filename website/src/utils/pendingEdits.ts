import type { CellValue } from '@/api'
import type { BatchChange, BatchStep } from '@/api/data'
import { rowKeys } from './cells'
import { editableText, inputProblem, type ColumnKind } from './values'

/**
 * The table grid's edits not yet sent: new cell values per row of the
 * current page and the rows marked for deletion. Rows are the page's row
 * indexes; the page is read again after applying or discarding, so the
 * indexes never outlive the rows they point at.
 */
export interface PendingEdits {
  /** Row index → column name → the new value (text as typed, or null). */
  cells: Map<number, Map<string, CellValue>>
  deleted: Set<number>
}

export function emptyEdits(): PendingEdits {
  return { cells: new Map(), deleted: new Set() }
}

/** How many changes apply would send: one per edited row that is not also deleted, one per deleted row. */
export function pendingCount(p: PendingEdits): number {
  let n = p.deleted.size
  for (const row of p.cells.keys()) if (!p.deleted.has(row)) n++
  return n
}

/**
 * Records a cell's new value. `original` is the value the page holds; a
 * value equal to it in the editor's form (times as literals, bytea as \x)
 * takes the cell's edit back, so retyping the old text leaves nothing pending.
 */
export function setCell(p: PendingEdits, row: number, column: string, value: CellValue, original: CellValue, kind: ColumnKind): void {
  const before = editableText(original, kind)
  const same = value === null ? before === null : before !== null && String(before) === value
  const edits = p.cells.get(row)
  if (same) {
    edits?.delete(column)
    if (edits && !edits.size) p.cells.delete(row)
    return
  }
  if (edits) edits.set(column, value)
  else p.cells.set(row, new Map([[column, value]]))
}

/** The pending value of a cell, or undefined when it has none. */
export function pendingValue(p: PendingEdits, row: number, column: string): CellValue | undefined {
  return p.cells.get(row)?.get(column)
}

/** Marks rows for deletion, or (all already marked) takes the marks back. */
export function toggleDeleted(p: PendingEdits, rows: Iterable<number>): void {
  const list = [...rows]
  const allMarked = list.length > 0 && list.every((r) => p.deleted.has(r))
  for (const r of list) {
    if (allMarked) p.deleted.delete(r)
    else p.deleted.add(r)
  }
}

/** The problem that keeps a typed text from going to the server as intended, or null. */
export function cellProblem(kind: ColumnKind, value: CellValue): string | null {
  return value === null ? null : inputProblem(kind, String(value))
}

/**
 * The batch for the server: deletes first (so that a key freed by a delete
 * may be taken by an update), then updates, each in page order, located by
 * the row's primary-key values as read. Fails with the reason when a row
 * cannot be located (no primary key, a key the browser cannot send).
 */
export function buildChanges(
  p: PendingEdits,
  rows: readonly CellValue[][],
  columns: string[],
  primaryKeys: string[],
  kinds: ReadonlyMap<string, ColumnKind>,
): { changes: BatchChange[] } | { problem: string } {
  const changes: BatchChange[] = []
  const locate = (row: number) => rowKeys(rows[row] ?? [], columns, primaryKeys, kinds)
  for (const row of [...p.deleted].sort((a, b) => a - b)) {
    const keys = locate(row)
    if (!keys) return { problem: `第 ${row + 1} 行无法按主键定位，不能删除` }
    changes.push({ op: 'delete', keys })
  }
  for (const row of [...p.cells.keys()].sort((a, b) => a - b)) {
    if (p.deleted.has(row)) continue
    const keys = locate(row)
    if (!keys) return { problem: `第 ${row + 1} 行无法按主键定位，不能修改` }
    const values: Record<string, CellValue> = {}
    for (const [column, value] of p.cells.get(row)!) {
      const problem = cellProblem(kinds.get(column) ?? 'plain', value)
      if (problem) return { problem: `第 ${row + 1} 行 ${column}：${problem}` }
      values[column] = value
    }
    changes.push({ op: 'update', keys, values })
  }
  return { changes }
}

const OP_NAMES: Record<BatchStep['op'], string> = { insert: '插入', update: '更新', delete: '删除' }

/** One bound value as the review lists it. */
export function argText(v: CellValue): string {
  if (v === null) return 'NULL'
  if (typeof v === 'string') return `'${v.replace(/'/g, "''")}'`
  return String(v)
}

/**
 * A statement of the review: its heading, the statement as the server will
 * run it, and its bound values in placeholder order.
 */
export function reviewLine(step: BatchStep, index: number): { title: string; statement: string; args: string } {
  return {
    title: `${index + 1}. ${OP_NAMES[step.op]}`,
    statement: step.statement,
    args: step.args.map((a, i) => `${i + 1}: ${argText(a)}`).join('  '),
  }
}
