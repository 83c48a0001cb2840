import { apiClient } from './client'
import type { CellValue, QueryResult, RowPage, TableRef } from './types'

const base = (id: number) => `/connections/${encodeURIComponent(String(id))}`

export interface RowsQuery extends TableRef {
  page: number
  page_size: number
  order_by?: string
  order_dir?: 'asc' | 'desc'
  filter?: string
}

export type RowValues = Record<string, CellValue>

export const dataApi = {
  rows: (id: number, q: RowsQuery, signal?: AbortSignal) =>
    apiClient().get<RowPage>(`${base(id)}/rows`, { query: { ...q }, signal }),
  insert: (id: number, ref: TableRef, values: RowValues) =>
    apiClient().post<QueryResult>(`${base(id)}/rows`, { ...ref, values }),
  update: (id: number, ref: TableRef, keys: RowValues, values: RowValues) =>
    apiClient().put<QueryResult>(`${base(id)}/rows`, { ...ref, keys, values }),
  remove: (id: number, ref: TableRef, keys: RowValues) =>
    apiClient().request<QueryResult>('DELETE', `${base(id)}/rows`, { body: { ...ref, keys } }),
  /** max_rows 0 lets the server apply its configured limit. */
  query: (id: number, sql: string, database?: string, max_rows = 0, signal?: AbortSignal) =>
    apiClient().post<QueryResult>(`${base(id)}/query`, { sql, database: database ?? '', max_rows }, { signal }),
}
