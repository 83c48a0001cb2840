import type { Engine } from '@/api'

export interface EngineInfo {
  value: Engine
  label: string
  port: number
  isSQL: boolean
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
    userHint: 'root',
    databaseHint: '可留空，连接后选择',
    paramHint: { key: 'charset', value: 'utf8mb4' },
  },
  {
    value: 'postgres',
    label: 'PostgreSQL',
    port: 5432,
    isSQL: true,
    userHint: 'postgres',
    databaseHint: '留空则为 postgres',
    paramHint: { key: 'sslmode', value: 'disable' },
  },
  {
    value: 'redis',
    label: 'Redis',
    port: 6379,
    isSQL: false,
    userHint: '可留空（ACL 用户名）',
    databaseHint: '',
    paramHint: { key: '', value: '' },
  },
]

export function engineInfo(engine: string): EngineInfo | undefined {
  return ENGINES.find((e) => e.value === engine)
}

export function engineLabel(engine: string): string {
  return engineInfo(engine)?.label ?? engine
}
