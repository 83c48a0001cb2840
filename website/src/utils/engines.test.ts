import { describe, expect, it } from 'vitest'
import { databaseIsSchema, hasSchemas, isRedis, sqlDialect } from './engines'

describe('engine capabilities', () => {
  // An engine not known yet (a connection still loading) is treated as SQL in
  // MySQL's dialect, with neither schema layout assumed.
  it.each([
    ['mysql', false, false, true, 'mysql'],
    ['postgres', false, true, false, 'postgres'],
    ['redis', true, false, false, 'mysql'],
    [undefined, false, false, false, 'mysql'],
  ] as const)('%s', (engine, redis, nested, dbSchema, dialect) => {
    expect([isRedis(engine), hasSchemas(engine), databaseIsSchema(engine), sqlDialect(engine)]).toEqual([
      redis,
      nested,
      dbSchema,
      dialect,
    ])
  })
})
