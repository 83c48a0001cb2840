import { describe, expect, it } from 'vitest'
import { compareCells, filterRows, formatRows, guessTable } from './resultCopy'
import { resultKinds } from './values'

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

// The result grid's copies use each engine's own literals: what the server
// sends as RFC 3339 goes out as the wall clock (the offset only where the
// type has a zone), bytes as the literal the engine reads back.
describe('formatRows with the result columns\' types', () => {
  const cols = ['id', 'at', 'day', 'blob']
  it.each([
    {
      engine: 'mysql',
      types: ['INT', 'DATETIME', 'DATE', 'BLOB'],
      row: [1, '2006-02-15T05:03:42Z', '2006-02-14T00:00:00Z', '0xff00'],
      insert: "INSERT INTO `t` (`id`, `at`, `day`, `blob`) VALUES (1, '2006-02-15 05:03:42', '2006-02-14', 0xff00);",
      tsv: '1\t2006-02-15 05:03:42\t2006-02-14\t0xff00',
    },
    {
      engine: 'mysql',
      types: ['BIGINT', 'TIMESTAMP', 'DATE', 'VARBINARY'],
      row: ['9007199254740993', '2006-02-15T05:03:42.5+08:00', '0000-00-00', 'abc'],
      insert: "INSERT INTO `t` (`id`, `at`, `day`, `blob`) VALUES ('9007199254740993', '2006-02-15 05:03:42.5', '0000-00-00', 'abc');",
      tsv: '9007199254740993\t2006-02-15 05:03:42.5\t0000-00-00\tabc',
    },
    {
      engine: 'postgres',
      types: ['INT4', 'TIMESTAMP', 'DATE', 'BYTEA'],
      row: [1, '2006-02-15T05:03:42Z', '2006-02-14T00:00:00Z', '0xff00'],
      insert: 'INSERT INTO "t" ("id", "at", "day", "blob") VALUES (1, \'2006-02-15 05:03:42\', \'2006-02-14\', \'\\xff00\');',
      tsv: '1\t2006-02-15 05:03:42\t2006-02-14\t\\xff00',
    },
    {
      engine: 'postgres',
      types: ['INT8', 'TIMESTAMPTZ', 'TEXT', 'BYTEA'],
      row: [2, '2006-02-15T05:03:42+05:30', '2006-02-14T00:00:00Z', 'AB'],
      insert: 'INSERT INTO "t" ("id", "at", "day", "blob") VALUES (2, \'2006-02-15 05:03:42+05:30\', \'2006-02-14T00:00:00Z\', \'\\x4142\');',
      tsv: '2\t2006-02-15 05:03:42+05:30\t2006-02-14T00:00:00Z\t\\x4142',
    },
  ])('$engine $types', ({ engine, types, row, insert, tsv }) => {
    const kinds = resultKinds(engine, types, cols.length)
    expect(formatRows('insert', cols, [row], engine, 't', kinds)).toBe(insert)
    expect(formatRows('tsv', cols, [row], engine, 't', kinds).split('\n')[1]).toBe(tsv)
    expect(Object.values(JSON.parse(formatRows('json', cols, [row], engine, 't', kinds))[0])).toEqual(tsv.split('\t').map((v, j) => (typeof row[j] === 'number' ? row[j] : v)))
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
