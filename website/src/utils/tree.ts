import type { ColumnInfo, ConnectionView, DatabaseInfo, SchemaObject, SchemaObjectKind, TableInfo } from '@/api'
import { engineLabel, isRedis } from './engines'

/** What a node of the object tree stands for. */
export type NodeRef =
  | { type: 'conn'; connId: number }
  | { type: 'db'; connId: number; database: string }
  | { type: 'schema'; connId: number; database: string; schema: string }
  | { type: 'table'; connId: number; database: string; schema: string; table: TableInfo }
  | { type: 'column'; connId: number; column: ColumnInfo }
  | { type: 'group'; connId: number; database: string; schema: string; kind: SchemaObjectKind; table?: string }
  | { type: 'object'; connId: number; database: string; schema: string; object: SchemaObject }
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

// ---- schema objects beyond tables ----

const OBJECT_KINDS: Partial<Record<SchemaObjectKind, string>> = {
  function: '函数',
  procedure: '存储过程',
  trigger: '触发器',
  sequence: '序列',
  type: '类型',
  event: '事件',
  index: '索引',
  foreign_key: '外键',
  partition: '分区',
}

export function objectKindLabel(kind: SchemaObjectKind): string {
  return OBJECT_KINDS[kind] ?? tableTypeLabel(kind)
}

/** The folders a database (MySQL) or schema (PostgreSQL) shows after its tables and views. */
export function schemaGroupKinds(engine: string | undefined): SchemaObjectKind[] {
  return engine === 'mysql'
    ? ['function', 'procedure', 'trigger', 'event']
    : ['function', 'procedure', 'trigger', 'sequence', 'type']
}

/** The folders a table shows after its columns, where they hold anything. */
export const TABLE_GROUP_KINDS: readonly SchemaObjectKind[] = ['index', 'foreign_key', 'trigger', 'partition']

export function objectNodes(
  connId: number,
  database: string,
  schema: string,
  groupKey: string,
  objects: SchemaObject[],
): TreeNode[] {
  return objects.map((o) => ({
    key: `${groupKey}:${o.table && o.kind === 'trigger' ? o.table + '.' : ''}${o.name}`,
    label: o.name,
    hint: o.detail || undefined,
    isLeaf: true,
    ref: { type: 'object', connId, database, schema, object: o },
  }))
}

/**
 * One folder per kind, labelled with its count and holding its objects
 * already (they came in the same answer). `keepEmpty` shows a folder of no
 * objects too, so that "none" is visible at a glance.
 */
export function groupNodes(
  connId: number,
  database: string,
  schema: string,
  parentKey: string,
  objects: SchemaObject[],
  kinds: readonly SchemaObjectKind[],
  opts: { keepEmpty: boolean; table?: string },
): TreeNode[] {
  const out: TreeNode[] = []
  for (const kind of kinds) {
    const mine = objects.filter((o) => o.kind === kind)
    if (!mine.length && !opts.keepEmpty) continue
    const key = `${parentKey}:g:${kind}`
    const children = objectNodes(connId, database, schema, key, mine)
    out.push({
      key,
      label: objectKindLabel(kind),
      hint: String(mine.length),
      isLeaf: false,
      ref: { type: 'group', connId, database, schema, kind, table: opts.table },
      children: children.length ? children : [noteNode(key, '（空）')],
    })
  }
  return out
}

/**
 * The loaded part of the tree narrowed to nodes whose name holds `query`
 * (ignoring case), with the branches leading to them, and the keys to expand
 * so that every match shows. A match none of whose descendants match keeps
 * its children as they are.
 */
export function filterTree(nodes: TreeNode[], query: string): { nodes: TreeNode[]; expand: string[] } {
  const q = query.trim().toLowerCase()
  if (!q) return { nodes, expand: [] }
  const expand: string[] = []
  const walk = (list: TreeNode[]): TreeNode[] => {
    const out: TreeNode[] = []
    for (const n of list) {
      if (n.ref.type === 'note') continue
      const kids = n.children ? walk(n.children) : []
      if (kids.length) {
        expand.push(n.key)
        out.push({ ...n, children: kids })
      } else if (n.label.toLowerCase().includes(q)) {
        out.push(n)
      }
    }
    return out
  }
  return { nodes: walk(nodes), expand }
}
