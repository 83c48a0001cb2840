// Turns the JSON plan of EXPLAIN (PostgreSQL FORMAT JSON, MySQL/MariaDB
// FORMAT=JSON) into one tree shape the editor draws.
import { isPostgresDialect } from './engines'

export interface PlanNode {
  label: string
  cost?: string
  rows?: string
  /** Other scalar facts of the node (filter, index, join condition...). */
  details: [string, string][]
  children: PlanNode[]
}

type Json = null | boolean | number | string | Json[] | { [k: string]: Json }
type Obj = { [k: string]: Json }

const isObj = (v: Json | undefined): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v)
const scalar = (v: Json | undefined) => v !== undefined && v !== null && typeof v !== 'object'

// Fields shown in the node's own line, not repeated among the details.
const PG_SHOWN = new Set(['Node Type', 'Plans', 'Relation Name', 'Alias', 'Startup Cost', 'Total Cost', 'Plan Rows',
  'Actual Rows', 'Actual Total Time', 'Actual Startup Time', 'Actual Loops', 'Parallel Aware', 'Async Capable', 'Plan Width'])

function pgNode(p: Obj): PlanNode {
  let label = String(p['Node Type'] ?? '?')
  if (p['Relation Name']) {
    label += ` on ${p['Relation Name']}`
    if (p['Alias'] && p['Alias'] !== p['Relation Name']) label += ` ${p['Alias']}`
  }
  const node: PlanNode = {
    label,
    cost: scalar(p['Total Cost']) ? `${p['Startup Cost']}..${p['Total Cost']}` : undefined,
    rows: scalar(p['Plan Rows']) ? String(p['Plan Rows']) : undefined,
    details: [],
    children: Array.isArray(p['Plans']) ? p['Plans'].filter(isObj).map(pgNode) : [],
  }
  if (scalar(p['Actual Rows'])) {
    node.details.push(['actual', `rows=${p['Actual Rows']} time=${p['Actual Startup Time']}..${p['Actual Total Time']} ms loops=${p['Actual Loops']}`])
  }
  for (const [k, v] of Object.entries(p)) {
    if (PG_SHOWN.has(k)) continue
    if (scalar(v)) node.details.push([k, String(v)])
    else if (Array.isArray(v) && v.every(scalar)) node.details.push([k, v.join(', ')])
  }
  return node
}

function mysqlCost(o: Obj): string | undefined {
  const ci = o['cost_info']
  if (isObj(ci)) {
    const c = ci['query_cost'] ?? ci['prefix_cost'] ?? ci['read_cost']
    if (scalar(c)) return String(c)
  }
  if (scalar(o['cost'])) return String(o['cost'])
  if (scalar(o['query_cost'])) return String(o['query_cost'])
  return undefined
}

function mysqlRows(o: Obj): string | undefined {
  for (const k of ['rows', 'rows_examined_per_scan', 'rows_produced_per_join', 'r_rows']) if (scalar(o[k])) return String(o[k])
  return undefined
}

const MYSQL_SHOWN = new Set(['table_name', 'cost_info', 'cost', 'query_cost', 'rows', 'rows_examined_per_scan', 'rows_produced_per_join'])

/** Every object field becomes a child named after its key; arrays of objects become one child per element. */
function mysqlNode(key: string, o: Obj): PlanNode {
  const access = scalar(o['access_type']) ? ` (${o['access_type']})` : ''
  const label = scalar(o['table_name']) ? `${key} ${o['table_name']}${access}` : key
  const node: PlanNode = { label, cost: mysqlCost(o), rows: mysqlRows(o), details: [], children: [] }
  for (const [k, v] of Object.entries(o)) {
    if (MYSQL_SHOWN.has(k) || k === 'access_type') continue
    if (scalar(v)) node.details.push([k, String(v)])
    else if (Array.isArray(v)) {
      if (v.every(scalar)) node.details.push([k, v.join(', ')])
      else for (const item of v) if (isObj(item)) node.children.push(...unwrap(k, item))
    } else if (isObj(v)) node.children.push(mysqlNode(k, v))
  }
  return node
}

// A nested_loop element is {"table": {...}} or {"block-nl-join": {...}}: the
// element itself is only a wrapper, its single key names the node.
function unwrap(parent: string, item: Obj): PlanNode[] {
  const keys = Object.keys(item)
  if (keys.length === 1 && isObj(item[keys[0]!])) return [mysqlNode(keys[0]!, item[keys[0]!] as Obj)]
  return [mysqlNode(parent, item)]
}

/** The plan tree, or null when the text is not a JSON plan (e.g. plain EXPLAIN). */
export function parsePlan(text: string): PlanNode | null {
  let v: Json
  try {
    v = JSON.parse(text) as Json
  } catch {
    return null
  }
  if (Array.isArray(v) && isObj(v[0]) && isObj(v[0]['Plan'])) {
    const root = pgNode(v[0]['Plan'])
    for (const k of ['Planning Time', 'Execution Time']) if (scalar(v[0][k])) root.details.push([k, `${v[0][k]} ms`])
    return root
  }
  if (isObj(v) && isObj(v['query_block'])) return mysqlNode('query_block', v['query_block'])
  return null
}

export interface PlanRow {
  depth: number
  node: PlanNode
}

/** Depth-first rows for an indented list. */
export function flattenPlan(root: PlanNode): PlanRow[] {
  const out: PlanRow[] = []
  const walk = (n: PlanNode, depth: number) => {
    out.push({ depth, node: n })
    for (const c of n.children) walk(c, depth + 1)
  }
  walk(root, 0)
  return out
}

/** The EXPLAIN statement for one statement; ANALYZE runs it for real (PostgreSQL only). */
export function explainSql(statement: string, engine: string, analyze = false): string {
  if (isPostgresDialect(engine)) return `EXPLAIN (${analyze ? 'ANALYZE, ' : ''}FORMAT JSON) ${statement}`
  return `EXPLAIN FORMAT=JSON ${statement}`
}
