import { describe, expect, it } from 'vitest'
import { prepend, searchEntries } from './useHistory'

describe('history list', () => {
  it('keeps the newest entries first and drops the oldest past the cap', () => {
    let list: number[] | undefined
    for (let i = 1; i <= 5; i++) list = prepend(list, i, 3)
    expect(list).toEqual([5, 4, 3])
  })

  it.each([
    ['', ['select * from film', 'delete from actor where id = 1', 'SELECT count(*) FROM Film']],
    ['film', ['select * from film', 'SELECT count(*) FROM Film']],
    ['FILM count', ['SELECT count(*) FROM Film']],
    ['sakila', ['delete from actor where id = 1']],
    ['nothing', []],
  ])('search %j', (query, want) => {
    const list = [
      { sql: 'select * from film', database: 'x' },
      { sql: 'delete from actor where id = 1', database: 'sakila' },
      { sql: 'SELECT count(*) FROM Film' },
    ]
    expect(searchEntries(list, query).map((e) => e.sql)).toEqual(want)
  })
})
