import { apiClient } from './client'
import { connectionPath } from './paths'

export type ExportScope = 'table' | 'query' | 'objects'
export type ExportFormat = 'csv' | 'json' | 'sql'

/** What to export, as the server reads it; keys the scope does not use are left out. */
export interface ExportRequest {
  scope: ExportScope
  format: ExportFormat
  database?: string
  schema?: string
  table?: string
  /** Objects scope: the tables and views to include; left out means all of them. */
  tables?: string[]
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
}
