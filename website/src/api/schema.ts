import { apiClient } from './client'
import { connectionPath } from './paths'
import type { ColumnInfo, DatabaseInfo, ObjectDefinition, QueryResult, TableInfo, TableRef } from './types'

export const schemaApi = {
  databases: (id: number) => apiClient().get<DatabaseInfo[]>(connectionPath(id, '/databases')),
  schemas: (id: number, database?: string) =>
    apiClient().get<string[]>(connectionPath(id, '/schemas'), { query: { database } }),
  tables: (id: number, database?: string, schema?: string) =>
    apiClient().get<TableInfo[]>(connectionPath(id, '/tables'), { query: { database, schema } }),
  columns: (id: number, ref: TableRef) => apiClient().get<ColumnInfo[]>(connectionPath(id, '/columns'), { query: { ...ref } }),
  view: (id: number, ref: TableRef) => apiClient().get<ObjectDefinition>(connectionPath(id, '/view'), { query: { ...ref } }),
  ddl: (id: number, ref: TableRef) => apiClient().get<ObjectDefinition>(connectionPath(id, '/ddl'), { query: { ...ref } }),

  createDatabase: (id: number, name: string) => apiClient().post<QueryResult>(connectionPath(id, '/databases'), { name }),
  dropDatabase: (id: number, name: string) =>
    apiClient().delete<QueryResult>(connectionPath(id, '/databases'), { query: { name } }),
  createSchema: (id: number, database: string, schema: string) =>
    apiClient().post<QueryResult>(connectionPath(id, '/schemas'), { database, schema }),
  dropSchema: (id: number, database: string, schema: string) =>
    apiClient().delete<QueryResult>(connectionPath(id, '/schemas'), { query: { database, schema } }),
}
