import { describe, expect, it } from 'vitest'
import { compareCells, filterRows, formatRows, guessTable } from './resultCopy'

const cols = ['id', 'name', 'note']
const rows = [
  [1, "O'Brien", null],
  [2, 'a\tb, "c"', 'back\\slash'],
]

describe('formatRows', () => {
  it.each([
    ['tsv', 'mysql', 'id\tname\tnote\n1\tO\'Brien\tNULL\n2\ta b, "c"\tback\\slash'],
    ['csv', 'mysql', 'id,name,note\r\n1,O\'Brien,\r\n2,"a\tb, ""c""",back\\slash'],
    [
      'insert',
      'mysql',
      "INSERT INTO `film` (`id`, `name`, `note`) VALUES (1, 'O''Brien', NULL);\nINSERT INTO `film` (`id`, `name`, `note`) VALUES (2, 'a\tb, \"c\"', 'back\\\\slash');",
    ],
    [
      'insert',
      'postgres',
      'INSERT INTO "film" ("id", "name", "note") VALUES (1, \'O\'\'Brien\', NULL);\nINSERT INTO "film" ("id", "name", "note") VALUES (2, \'a\tb, "c"\', \'back\\slash\');',
    ],
  ] as const)('%s for %s', (fmt, engine, want) => {
    expect(formatRows(fmt, cols, rows, engine, 'film')).toBe(want)
  })

  it('json keeps NULL and numbers as JSON values', () => {
    expect(JSON.parse(formatRows('json', cols, rows, 'mysql'))).toEqual([
      { id: 1, name: "O'Brien", note: null },
      { id: 2, name: 'a\tb, "c"', note: 'back\\slash' },
    ])
  })

  it('qualifies the INSERT target part by part', () => {
    expect(formatRows('insert', ['a'], [[true]], 'postgres', 'public.my t')).toBe('INSERT INTO "public"."my t" ("a") VALUES (TRUE);')
  })
})

describe('compareCells', () => {
  it('sorts NULL first, numbers and numeric text by value, text naturally', () => {
    const vals = ['10', null, '9', 'b2', 'b10', 3, '-1']
    expect([...vals].sort(compareCells)).toEqual([null, '-1', 3, '9', '10', 'b2', 'b10'])
  })
})

describe('filterRows', () => {
  it.each([
    ['', [0, 1]],
    ['obrien', []],
    ["o'b", [0]],
    ['NULL', [0]],
    ['2', [1]],
  ])('%j', (q, want) => {
    expect(filterRows(rows, q)).toEqual(want)
  })
})

describe('guessTable', () => {
  it.each([
    ['select * from film', 'film'],
    ['SELECT id FROM `sakila`.`film` WHERE id > 1', 'sakila.film'],
    ['select * from public.film f', 'public.film'],
    ['select * from a join b on a.id = b.id', null],
    ['show tables', null],
  ])('%j → %j', (sql, want) => {
    expect(guessTable(sql)).toBe(want)
  })
})
