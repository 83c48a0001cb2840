import { apiClient } from './client'
import { connectionPath } from './paths'
import type { CellValue, QueryResult, RowPage, TableRef } from './types'

export interface RowsQuery extends TableRef {
  page: number
  page_size: number
  order_by?: string
  order_dir?: 'asc' | 'desc'
  filter?: string
}

export type RowValues = Record<string, CellValue>

/** One pending change of a grid row, located by its primary-key values. */
export type BatchChange =
  | { op: 'update'; keys: RowValues; values: RowValues }
  | { op: 'delete'; keys: RowValues }
  | { op: 'insert'; values: RowValues }

/** A change as the server runs it: the statement and its bound values in placeholder order. */
export interface BatchStep {
  op: 'insert' | 'update' | 'delete'
  statement: string
  args: CellValue[]
  affected: number
}

export interface BatchResult {
  applied: boolean
  affected: number
  duration_ms: number
  steps: BatchStep[]
}

export const dataApi = {
  rows: (id: number, q: RowsQuery, signal?: AbortSignal) =>
    apiClient().get<RowPage>(connectionPath(id, '/rows'), { query: { ...q }, signal }),
  insert: (id: number, ref: TableRef, values: RowValues) =>
    apiClient().post<QueryResult>(connectionPath(id, '/rows'), { ...ref, values }),
  update: (id: number, ref: TableRef, keys: RowValues, values: RowValues) =>
    apiClient().put<QueryResult>(connectionPath(id, '/rows'), { ...ref, keys, values }),
  remove: (id: number, ref: TableRef, keys: RowValues) =>
    apiClient().request<QueryResult>('DELETE', connectionPath(id, '/rows'), { body: { ...ref, keys } }),
  /** The statements a batch would run (nothing runs), or (apply) all of them in one transaction. */
  batch: (id: number, ref: TableRef, changes: BatchChange[], preview: boolean) =>
    apiClient().post<BatchResult>(connectionPath(id, '/rows/batch'), { ...ref, changes, preview }),
  /** max_rows 0 lets the server apply its configured limit. */
  query: (id: number, sql: string, database?: string, max_rows = 0, signal?: AbortSignal) =>
    apiClient().post<QueryResult>(connectionPath(id, '/query'), { sql, database: database ?? '', max_rows }, { signal }),
}
