import { apiClient } from './client'
import type { ColumnInfo, DatabaseInfo, ObjectDefinition, QueryResult, TableInfo, TableRef } from './types'

const base = (id: number) => `/connections/${encodeURIComponent(String(id))}`

export const schemaApi = {
  databases: (id: number) => apiClient().get<DatabaseInfo[]>(`${base(id)}/databases`),
  schemas: (id: number, database?: string) => apiClient().get<string[]>(`${base(id)}/schemas`, { query: { database } }),
  tables: (id: number, database?: string, schema?: string) =>
    apiClient().get<TableInfo[]>(`${base(id)}/tables`, { query: { database, schema } }),
  columns: (id: number, ref: TableRef) => apiClient().get<ColumnInfo[]>(`${base(id)}/columns`, { query: { ...ref } }),
  view: (id: number, ref: TableRef) => apiClient().get<ObjectDefinition>(`${base(id)}/view`, { query: { ...ref } }),
  ddl: (id: number, ref: TableRef) => apiClient().get<ObjectDefinition>(`${base(id)}/ddl`, { query: { ...ref } }),

  createDatabase: (id: number, name: string) => apiClient().post<QueryResult>(`${base(id)}/databases`, { name }),
  dropDatabase: (id: number, name: string) =>
    apiClient().delete<QueryResult>(`${base(id)}/databases`, { query: { name } }),
  createSchema: (id: number, database: string, schema: string) =>
    apiClient().post<QueryResult>(`${base(id)}/schemas`, { database, schema }),
  dropSchema: (id: number, database: string, schema: string) =>
    apiClient().delete<QueryResult>(`${base(id)}/schemas`, { query: { database, schema } }),
}
