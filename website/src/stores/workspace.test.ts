import { describe, expect, it } from 'vitest'
import { tableTitle } from './workspace'

describe('tableTitle', () => {
  it.each([
    [{ database: 'pagila', schema: 'public', table: 'film' }, 'pg-a', 'pagila.public.film · pg-a'],
    [{ database: 'pagila', schema: 'public', table: 'film' }, 'pg-b', 'pagila.public.film · pg-b'],
    [{ database: 'sakila', schema: 'sakila', table: 'film' }, 'my', 'sakila.film · my'],
    [{ table: 'film' }, undefined, 'film'],
  ])('%j on %s', (t, conn, want) => {
    expect(tableTitle(t, conn)).toBe(want)
  })
})
