import { describe, expect, it } from 'vitest'
import type { ExportRequest } from '@/api'
import { buildExportRequest, exportFileName, formProblem, initialForm, pickedKinds, type ExportForm } from './exportForm'

const blank: ExportForm = {
  scope: 'table',
  format: 'csv',
  database: '',
  schema: '',
  table: '',
  statement: '',
  filter: '',
  includeDDL: true,
  includeData: true,
  tables: null,
  kinds: null,
  filename: '',
}
const form = (over: Partial<ExportForm>): ExportForm => ({ ...blank, ...over })

describe('buildExportRequest', () => {
  it.each<[string, Partial<ExportForm>, ExportRequest]>([
    [
      'a CSV table export carries its filter and never asks for DDL',
      { database: 'shop', schema: 'shop', table: 'orders', filter: '  qty > 1 ', includeDDL: true },
      { scope: 'table', format: 'csv', database: 'shop', schema: 'shop', table: 'orders', filter: 'qty > 1', include_ddl: false, include_data: true },
    ],
    [
      'a SQL table export keeps the switches as set',
      { format: 'sql', database: 'lumio_test', schema: 'public', table: 't', includeDDL: false, includeData: true },
      { scope: 'table', format: 'sql', database: 'lumio_test', schema: 'public', table: 't', include_ddl: false, include_data: true },
    ],
    [
      'a query export sends the statement and database only',
      { scope: 'query', format: 'json', database: 'd', schema: 's', table: 't', filter: 'x', statement: '\n SELECT 1 \n', filename: ' out.json ' },
      { scope: 'query', format: 'json', database: 'd', statement: 'SELECT 1', filename: 'out.json' },
    ],
    [
      'objects with every listed one picked leaves the list to the server',
      { scope: 'objects', format: 'sql', database: 'd', schema: 's', tables: null, filter: 'x' },
      { scope: 'objects', format: 'sql', database: 'd', schema: 's', include_ddl: true, include_data: true },
    ],
    [
      'objects with a pick sends the names, as SQL whatever format was left over',
      { scope: 'objects', format: 'csv', database: 'd', tables: ['b', 'a'], includeData: false },
      { scope: 'objects', format: 'sql', database: 'd', tables: ['b', 'a'], include_ddl: true, include_data: false },
    ],
    [
      'objects without some kinds name the ticked ones',
      { scope: 'objects', format: 'sql', database: 'd', kinds: ['tables', 'routines'] },
      { scope: 'objects', format: 'sql', database: 'd', kinds: ['tables', 'routines'], include_ddl: true, include_data: true },
    ],
    [
      'a table export never sends kinds',
      { scope: 'table', format: 'sql', table: 't', kinds: ['tables'] },
      { scope: 'table', format: 'sql', table: 't', include_ddl: true, include_data: true },
    ],
  ])('%s', (_, over, expected) => {
    expect(buildExportRequest(form(over))).toStrictEqual(expected)
  })
})

describe('initialForm', () => {
  it.each([
    // MySQL's tree names a table by database and schema, which are the same name.
    ['mysql', { scope: 'table', database: 'shop', schema: 'shop', table: 'orders' }, { database: 'shop', schema: '', table: 'orders', format: 'csv' }],
    ['postgres', { scope: 'table', database: 'd', schema: 'public', table: 't' }, { database: 'd', schema: 'public', table: 't', format: 'csv' }],
    ['postgres', { scope: 'objects', database: 'd' }, { database: 'd', schema: '', table: '', format: 'sql' }],
  ] as const)('%s %j', (engine, target, expected) => {
    expect(initialForm({ connId: 1, ...target }, engine)).toMatchObject(expected)
  })

  it('a MySQL table exported from the tree is named by its database alone', () => {
    const req = buildExportRequest(initialForm({ connId: 1, scope: 'table', database: 'shop', schema: 'shop', table: 'orders' }, 'mysql'))
    expect(req).toMatchObject({ database: 'shop', table: 'orders' })
    expect(req).not.toHaveProperty('schema')
  })
})

describe('formProblem', () => {
  it.each<[Partial<ExportForm>, string | null]>([
    [{ scope: 'objects', format: 'sql', tables: [] }, '请至少选择一个对象'],
    [{ scope: 'objects', format: 'sql', kinds: [] }, '请至少选择一种对象类型'],
    [{ scope: 'objects', format: 'sql', tables: null, includeDDL: false, includeData: false }, '请至少选择导出结构或数据'],
    [{ scope: 'table', format: 'sql', includeDDL: false, includeData: false }, '请至少选择导出结构或数据'],
    // The switches mean nothing for CSV and for a query result.
    [{ scope: 'table', format: 'csv', includeDDL: false, includeData: false }, null],
    [{ scope: 'query', format: 'sql', includeDDL: false, includeData: false }, null],
    [{ scope: 'objects', format: 'sql', tables: ['a'], includeData: false }, null],
  ])('%j → %s', (over, expected) => {
    expect(formProblem(form(over))).toBe(expected)
  })
})

describe('pickedKinds', () => {
  it.each<[string, Parameters<typeof pickedKinds>, ReturnType<typeof pickedKinds>]>([
    ['every offered kind ticked is every kind', [['tables', 'views', 'triggers'], ['triggers', 'views', 'tables']], null],
    ['a kind left out is sent in the offered order', [['tables', 'views', 'triggers'], ['triggers', 'tables']], ['tables', 'triggers']],
    ['nothing ticked stays empty for formProblem', [['tables', 'events'], []], []],
  ])('%s', (_, args, expected) => {
    expect(pickedKinds(...args)).toStrictEqual(expected)
  })
})

describe('exportFileName', () => {
  it.each<[Partial<ExportRequest>, string]>([
    [{ table: 'orders', format: 'sql' }, 'orders.sql'],
    [{ table: 'a/b:c', format: 'csv' }, 'a_b_c.csv'],
    [{ scope: 'objects', schema: 'public', database: 'd', format: 'sql' }, 'public.sql'],
    [{ scope: 'query', database: 'shop', format: 'json' }, 'shop.json'],
    [{ format: 'json' }, 'export.json'],
    // A wished name is used as it is, without a new extension.
    [{ table: 'orders', format: 'csv', filename: '  report.xlsx ' }, 'report.xlsx'],
    [{ table: 'orders', format: 'csv', filename: '订单 "2024"?.csv' }, '订单 _2024__.csv'],
    // Only control characters: nothing is left, so the generated name wins.
    [{ table: 'orders', format: 'csv', filename: '\u0001\u007f\t' }, 'orders.csv'],
    [{ table: '\u0001', format: 'csv' }, '.csv'],
  ])('%j → %s', (over, expected) => {
    expect(exportFileName({ scope: 'table', format: 'csv', ...over } as ExportRequest)).toBe(expected)
  })
})
