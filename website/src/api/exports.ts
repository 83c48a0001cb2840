import { apiClient } from './client'
import { connectionPath } from './paths'

export type ExportScope = 'table' | 'query' | 'objects'
export type ExportFormat = 'csv' | 'json' | 'sql'
/** The kinds of object an objects script may hold; each engine offers its own. */
export type ExportObjectKind =
  | 'tables'
  | 'views'
  | 'materialized_views'
  | 'sequences'
  | 'types'
  | 'routines'
  | 'triggers'
  | 'events'
  | 'rules'

/** One kind of object of a database or schema and how many of them it holds. */
export interface ExportKindCount {
  kind: ExportObjectKind
  count: number
}

/** What to export, as the server reads it; keys the scope does not use are left out. */
export interface ExportRequest {
  scope: ExportScope
  format: ExportFormat
  database?: string
  schema?: string
  table?: string
  /** Objects scope: the tables and views to include; left out means all of them. */
  tables?: string[]
  /** Objects scope: the kinds of object the script holds; left out means every kind. */
  kinds?: ExportObjectKind[]
  statement?: string
  filter?: string
  include_ddl?: boolean
  include_data?: boolean
  filename?: string
}

/** A single-use download ticket; `url` is valid for `expires_in` seconds. */
export interface ExportTicket {
  expires_in: number
  filename: string
  format: string
  ticket: string
  url: string
}

export const exportApi = {
  ticket: (id: number, req: ExportRequest) => apiClient().post<ExportTicket>(connectionPath(id, '/export'), req),
  /** The engine's object kinds, in its order, with their counts in the database (MySQL) or schema (PostgreSQL). */
  objects: (id: number, database?: string, schema?: string) =>
    apiClient().get<{ kinds: ExportKindCount[] }>(connectionPath(id, '/export/objects'), { query: { database, schema } }),
}
