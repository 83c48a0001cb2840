import type { Engine } from '@/api'

/**
 * How an engine's databases hold tables: PostgreSQL databases hold schemas, a
 * MySQL database is itself the only schema, Redis has neither.
 */
export type SchemaLayout = 'nested' | 'database' | 'none'

/** The SQL dialect statements are quoted, split and explained in. */
export type SqlDialectName = 'mysql' | 'postgres'

export interface EngineInfo {
  value: Engine
  label: string
  port: number
  isSQL: boolean
  schemas: SchemaLayout
  /** Left out where the engine speaks no SQL. */
  dialect?: SqlDialectName
  /** What the form suggests; an empty field is sent empty and the server decides. */
  userHint: string
  databaseHint: string
  paramHint: { key: string; value: string }
}

export const ENGINES: readonly EngineInfo[] = [
  {
    value: 'mysql',
    label: 'MySQL',
    port: 3306,
    isSQL: true,
    schemas: 'database',
    dialect: 'mysql',
    userHint: 'root',
    databaseHint: '可留空，连接后选择',
    paramHint: { key: 'charset', value: 'utf8mb4' },
  },
  {
    value: 'postgres',
    label: 'PostgreSQL',
    port: 5432,
    isSQL: true,
    schemas: 'nested',
    dialect: 'postgres',
    userHint: 'postgres',
    databaseHint: '留空则为 postgres',
    paramHint: { key: 'sslmode', value: 'disable' },
  },
  {
    value: 'redis',
    label: 'Redis',
    port: 6379,
    isSQL: false,
    schemas: 'none',
    userHint: '可留空（ACL 用户名）',
    databaseHint: '',
    paramHint: { key: '', value: '' },
  },
]

export function engineInfo(engine: string | undefined): EngineInfo | undefined {
  return ENGINES.find((e) => e.value === engine)
}

export function engineLabel(engine: string): string {
  return engineInfo(engine)?.label ?? engine
}

/** Redis: keys in numbered databases, browsed in their own tab rather than the tree. */
export function isRedis(engine: string | undefined): boolean {
  return engine === 'redis'
}

/** Databases hold schemas of their own (PostgreSQL). */
export function hasSchemas(engine: string | undefined): boolean {
  return engineInfo(engine)?.schemas === 'nested'
}

/** The database is the schema (MySQL): a table is named by its database alone. */
export function databaseIsSchema(engine: string | undefined): boolean {
  return engineInfo(engine)?.schemas === 'database'
}

/** The dialect for SQL text; MySQL's rules where the engine is not known. */
export function sqlDialect(engine: string | undefined): SqlDialectName {
  return engineInfo(engine)?.dialect ?? 'mysql'
}

export function isPostgresDialect(engine: string | undefined): boolean {
  return sqlDialect(engine) === 'postgres'
}
