import { describe, expect, it } from 'vitest'
import { flattenPlan, parsePlan } from './explainPlan'

const outline = (text: string) =>
  flattenPlan(parsePlan(text)!).map((r) => `${'  '.repeat(r.depth)}${r.node.label} cost=${r.node.cost ?? '-'} rows=${r.node.rows ?? '-'}`)

describe('parsePlan', () => {
  it('reads a PostgreSQL plan with costs, rows and nested plans', () => {
    const pg = JSON.stringify([
      {
        Plan: {
          'Node Type': 'Hash Join', 'Startup Cost': 1.09, 'Total Cost': 20.77, 'Plan Rows': 95, 'Hash Cond': '(c.relnamespace = n.oid)',
          Plans: [
            { 'Node Type': 'Seq Scan', 'Relation Name': 'pg_class', Alias: 'c', 'Startup Cost': 0, 'Total Cost': 19.16, 'Plan Rows': 95 },
            { 'Node Type': 'Hash', 'Startup Cost': 1.04, 'Total Cost': 1.04, 'Plan Rows': 4, Plans: [
              { 'Node Type': 'Seq Scan', 'Relation Name': 'pg_namespace', Alias: 'pg_namespace', 'Startup Cost': 0, 'Total Cost': 1.04, 'Plan Rows': 4 },
            ] },
          ],
        },
      },
    ])
    expect(outline(pg)).toEqual([
      'Hash Join cost=1.09..20.77 rows=95',
      '  Seq Scan on pg_class c cost=0..19.16 rows=95',
      '  Hash cost=1.04..1.04 rows=4',
      '    Seq Scan on pg_namespace cost=0..1.04 rows=4',
    ])
    expect(parsePlan(pg)!.details).toContainEqual(['Hash Cond', '(c.relnamespace = n.oid)'])
  })

  it('reads a MariaDB plan: nested_loop wrappers become their tables', () => {
    const maria = JSON.stringify({
      query_block: {
        select_id: 1,
        nested_loop: [
          { table: { table_name: 't', access_type: 'ALL', rows: 10, attached_condition: 't.a > 1' } },
          { 'block-nl-join': { table: { table_name: 'c', access_type: 'ref', rows: 3 }, join_type: 'BNL' } },
        ],
      },
    })
    expect(outline(maria)).toEqual([
      'query_block cost=- rows=-',
      '  table t (ALL) cost=- rows=10',
      '  block-nl-join cost=- rows=-',
      '    table c (ref) cost=- rows=3',
    ])
  })

  it('reads a MySQL plan with cost_info', () => {
    const mysql = JSON.stringify({
      query_block: { select_id: 1, cost_info: { query_cost: '2.25' }, table: { table_name: 'film', access_type: 'ALL', rows_examined_per_scan: 1000, cost_info: { read_cost: '1.0', prefix_cost: '2.25' } } },
    })
    expect(outline(mysql)).toEqual(['query_block cost=2.25 rows=-', '  table film (ALL) cost=2.25 rows=1000'])
  })

  it.each(['id\tselect_type', '{"x": 1}', '[]'])('gives null for a result that is no JSON plan: %j', (text) => {
    expect(parsePlan(text)).toBeNull()
  })
})
