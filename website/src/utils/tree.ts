import type { ColumnInfo, ConnectionView, DatabaseInfo, TableInfo } from '@/api'
import { engineLabel, isRedis } from './engines'

/** What a node of the object tree stands for. */
export type NodeRef =
  | { type: 'conn'; connId: number }
  | { type: 'db'; connId: number; database: string }
  | { type: 'schema'; connId: number; database: string; schema: string }
  | { type: 'table'; connId: number; database: string; schema: string; table: TableInfo }
  | { type: 'column'; connId: number; column: ColumnInfo }
  | { type: 'note'; text: string }

export interface TreeNode {
  key: string
  label: string
  isLeaf: boolean
  ref: NodeRef
  /** Secondary text: row estimate, type, comment. */
  hint?: string
  children?: TreeNode[]
}

const TABLE_TYPES: Record<string, string> = {
  table: '表',
  view: '视图',
  materialized_view: '物化视图',
  foreign_table: '外部表',
  other: '其他',
}

export function tableTypeLabel(type: string): string {
  return TABLE_TYPES[type] ?? type
}

/** Compact row estimates: 980, 1.2万, 3.4亿. */
export function formatCount(n: number): string {
  if (n < 10_000) return String(n)
  if (n < 100_000_000) return `${(n / 10_000).toFixed(n < 100_000 ? 1 : 0)}万`
  return `${(n / 100_000_000).toFixed(1)}亿`
}

export function connectionNode(c: ConnectionView): TreeNode {
  return {
    key: `c:${c.id}`,
    label: c.name,
    hint: `${engineLabel(c.engine)} · ${c.host}:${c.port}`,
    // Redis keys get their own browser; the tree lists only SQL objects.
    isLeaf: isRedis(c.engine),
    ref: { type: 'conn', connId: c.id },
  }
}

export function databaseNodes(connId: number, dbs: DatabaseInfo[]): TreeNode[] {
  return dbs.map((d) => ({
    key: `d:${connId}:${d.name}`,
    label: d.name,
    hint: d.charset ?? d.owner,
    isLeaf: false,
    ref: { type: 'db', connId, database: d.name },
  }))
}

export function schemaNodes(connId: number, database: string, schemas: string[]): TreeNode[] {
  return schemas.map((s) => ({
    key: `s:${connId}:${database}:${s}`,
    label: s,
    isLeaf: false,
    ref: { type: 'schema', connId, database, schema: s },
  }))
}

export function tableNodes(connId: number, database: string, schema: string, tables: TableInfo[]): TreeNode[] {
  return tables.map((t) => {
    const parts: string[] = []
    if (t.type !== 'table') parts.push(tableTypeLabel(t.type))
    if (t.rows > 0) parts.push(`约 ${formatCount(t.rows)} 行`)
    if (t.comment) parts.push(t.comment)
    return {
      key: `t:${connId}:${database}:${schema}:${t.name}`,
      label: t.name,
      hint: parts.join(' · ') || undefined,
      isLeaf: false,
      ref: { type: 'table', connId, database, schema, table: t },
    }
  })
}

export function columnNodes(connId: number, parentKey: string, columns: ColumnInfo[]): TreeNode[] {
  return columns.map((c) => ({
    key: `${parentKey}:col:${c.name}`,
    label: c.name,
    hint: `${c.data_type}${c.nullable ? '' : ' NOT NULL'}${c.comment ? ' · ' + c.comment : ''}`,
    isLeaf: true,
    ref: { type: 'column', connId, column: c },
  }))
}

export function noteNode(parentKey: string, text: string): TreeNode {
  return { key: `${parentKey}:note`, label: text, isLeaf: true, ref: { type: 'note', text } }
}
