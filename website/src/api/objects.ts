// Schema objects of the tree, their definitions, the table structure editor
// and object actions.
import { apiClient } from './client'
import { connectionPath } from './paths'
import type { QueryResult } from './types'

/** Where an object lives; MySQL's schema is its database. */
export interface ObjectScope {
  database?: string
  schema?: string
}

export type SchemaObjectKind =
  | 'table'
  | 'view'
  | 'materialized_view'
  | 'function'
  | 'procedure'
  | 'trigger'
  | 'sequence'
  | 'type'
  | 'event'
  | 'column'
  | 'index'
  | 'foreign_key'
  | 'partition'

export interface SchemaObject {
  kind: SchemaObjectKind
  name: string
  table?: string
  detail?: string
}

/** Whether the server lets lumio write, and why not. */
export interface WriteState {
  writable: boolean
  write_refused: string
}

export interface SchemaObjects extends WriteState {
  objects: SchemaObject[]
}

export interface ObjectText {
  kind: SchemaObjectKind
  name: string
  schema: string
  table: string
  definition: string
}

export interface DesignColumn {
  name: string
  /** The name as loaded; empty for a column added in the editor. */
  original: string
  type: string
  nullable: boolean
  default: string
  auto_increment: boolean
  identity_always: boolean
  collation: string
  on_update: string
  comment: string
}

export interface DesignIndex {
  name: string
  original: string
  columns: string[]
  unique: boolean
  method: string
  constraint: boolean
}

export interface DesignForeignKey {
  name: string
  original: string
  columns: string[]
  ref_schema: string
  ref_table: string
  ref_columns: string[]
  on_delete: string
  on_update: string
}

export interface TableDesign {
  columns: DesignColumn[]
  primary_key: string[]
  primary_key_name: string
  indexes: DesignIndex[]
  foreign_keys: DesignForeignKey[]
  engine: string
  charset: string
  collation: string
  comment: string
}

export interface TableStructure extends WriteState {
  engine: 'mysql' | 'postgres'
  design: TableDesign
  /** Changes whenever the table does; a save made from an older one is refused. */
  version: string
  types: string[]
}

export interface StructureSave extends ObjectScope {
  table: string
  create: boolean
  version: string
  design: TableDesign
}

export interface StructurePlan {
  statements: string[]
  transactional: boolean
}

export interface AppliedStep {
  statement: string
  status: 'done' | 'failed' | 'not_run' | 'rolled_back'
  error: string
  duration_ms: number
}

export interface ApplyOutcome {
  applied: boolean
  transactional: boolean
  steps: AppliedStep[]
  error: string
}

export type ObjectActionName = 'rename' | 'truncate' | 'empty' | 'drop' | 'create_index' | 'drop_index'

export interface ObjectAction extends ObjectScope {
  action: ObjectActionName
  kind: SchemaObjectKind
  name: string
  table?: string
  new_name?: string
  index?: Partial<DesignIndex>
  /** Dropping a table with rows: its name typed again. */
  confirm_name?: string
}

export interface ActionPlan {
  statement: string
  has_rows: boolean
  confirm_name: boolean
}

export const objectsApi = {
  list: (id: number, scope: ObjectScope) =>
    apiClient().get<SchemaObjects>(connectionPath(id, '/objects'), { query: { ...scope } }),
  ofTable: (id: number, scope: ObjectScope, table: string) =>
    apiClient().get<{ objects: SchemaObject[] }>(connectionPath(id, '/table-objects'), { query: { ...scope, table } }),
  definition: (id: number, scope: ObjectScope, kind: SchemaObjectKind, name: string, table?: string) =>
    apiClient().get<ObjectText>(connectionPath(id, '/object'), { query: { ...scope, kind, name, table } }),
  structure: (id: number, scope: ObjectScope, table: string) =>
    apiClient().get<TableStructure>(connectionPath(id, '/structure'), { query: { ...scope, table } }),
  previewStructure: (id: number, save: StructureSave) =>
    apiClient().post<StructurePlan>(connectionPath(id, '/structure/preview'), save),
  applyStructure: (id: number, save: StructureSave) =>
    apiClient().post<ApplyOutcome>(connectionPath(id, '/structure/apply'), save),
  previewAction: (id: number, action: ObjectAction) =>
    apiClient().post<ActionPlan>(connectionPath(id, '/object-action/preview'), action),
  runAction: (id: number, action: ObjectAction) =>
    apiClient().post<QueryResult>(connectionPath(id, '/object-action'), action),
}
