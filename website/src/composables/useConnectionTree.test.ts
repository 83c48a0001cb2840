import { beforeEach, describe, expect, it } from 'vitest'
import { ApiError, type ConnectionView, type Engine } from '@/api'
import { useConnectionTree, type TreeApi } from './useConnectionTree'

function connection(id: number, name: string, engine: Engine): ConnectionView {
  return {
    id,
    name,
    engine,
    host: '127.0.0.1',
    port: 1,
    username: '',
    database: '',
    params: {},
    description: '',
    has_password: false,
    created_at: '',
    updated_at: '',
  }
}

// The catalogue the fake server answers from, one entry per request; a test
// changes it to see what a refresh brings.
let answers: Record<string, string[] | Error>
let calls: string[]

function names(request: string): string[] {
  calls.push(request)
  const a = answers[request]
  if (a instanceof Error) throw a
  if (!a) throw new Error(`unexpected request: ${request}`)
  return a
}

const api: TreeApi = {
  databases: async (id) => names(`databases ${id}`).map((name) => ({ name })),
  schemas: async (id, db) => names(`schemas ${id} ${db}`),
  tables: async (id, db, schema) =>
    names(`tables ${id} ${db} ${schema}`).map((name) => ({ name, schema: schema!, type: 'table' as const, rows: 0 })),
  columns: async (id, ref) =>
    names(`columns ${id} ${ref.database} ${ref.schema} ${ref.table}`).map((name, i) => ({
      name,
      data_type: 'int',
      nullable: true,
      primary_key: false,
      position: i + 1,
    })),
}

// The fake answers at once, so every fetch (nested reloads too) is done when
// the next macrotask runs.
const settle = () => new Promise((r) => setTimeout(r, 0))

let saved: ConnectionView[]

function setup() {
  const tree = useConnectionTree(() => saved, api)
  tree.rebuildRoots()
  const children = (key: string) => tree.findNode(key)?.children?.map((n) => n.label)
  async function expand(...keys: string[]) {
    for (const k of keys) {
      tree.onExpand([...tree.expanded.value, k])
      await settle()
    }
  }
  return { tree, children, expand }
}

beforeEach(() => {
  saved = [connection(1, 'pg', 'postgres'), connection(2, 'my', 'mysql'), connection(3, 'rd', 'redis')]
  calls = []
  answers = {
    'databases 1': ['shop'],
    'schemas 1 shop': ['public'],
    'tables 1 shop public': ['orders'],
    'columns 1 shop public orders': ['id'],
    'databases 2': ['app'],
    'tables 2 app app': ['users'],
    'columns 2 app app users': ['email'],
  }
})

describe('useConnectionTree', () => {
  it('lists the connections unloaded, a Redis one as a leaf, and fetches nothing yet', () => {
    const { tree } = setup()
    expect(tree.roots.value.map((n) => [n.key, n.isLeaf, n.children?.map((c) => c.label)])).toEqual([
      ['c:1', false, ['加载中…']],
      ['c:2', false, ['加载中…']],
      ['c:3', true, undefined],
    ])
    expect(calls).toEqual([])
  })

  it.each([
    [
      'PostgreSQL goes through schemas',
      ['c:1', 'd:1:shop', 's:1:shop:public', 't:1:shop:public:orders'],
      ['databases 1', 'schemas 1 shop', 'tables 1 shop public', 'columns 1 shop public orders'],
      ['id'],
    ],
    [
      'MySQL names the database as the schema',
      ['c:2', 'd:2:app', 't:2:app:app:users'],
      ['databases 2', 'tables 2 app app', 'columns 2 app app users'],
      ['email'],
    ],
  ])('%s, one request per branch as it is first expanded', async (_name, keys, requests, leaves) => {
    const { tree, children, expand } = setup()
    await expand(...keys)
    expect(calls).toEqual(requests)
    expect(children(keys[keys.length - 1]!)).toEqual(leaves)
    // Opening the same branch again fetches nothing.
    tree.onExpand([])
    await expand(keys[0]!)
    expect(calls).toEqual(requests)
  })

  it.each([
    ['an empty', [], '（空）'],
    ['a failing', new ApiError('api', "Access denied for user 'u'", 400, 40000), "Access denied for user 'u'"],
  ])('%s branch says so in place', async (_name, answer, note) => {
    answers['databases 1'] = answer
    const { tree, expand } = setup()
    await expand('c:1')
    expect(tree.findNode('c:1')!.children).toEqual([
      { key: 'c:1:note', label: note, isLeaf: true, ref: { type: 'note', text: note } },
    ])
  })

  it('a refresh reloads the branch and reopens the descendants that were open, with fresh contents', async () => {
    const { tree, children, expand } = setup()
    await expand('c:1', 'd:1:shop', 's:1:shop:public')
    answers['databases 1'] = ['crm', 'shop']
    answers['tables 1 shop public'] = ['items', 'orders']
    calls = []
    await tree.refreshNode('c:1')
    await settle()
    expect(children('c:1')).toEqual(['crm', 'shop'])
    expect(children('s:1:shop:public')).toEqual(['items', 'orders'])
    // The new database was never open: it waits for its first expansion.
    expect(children('d:1:crm')).toEqual(['加载中…'])
    expect(calls).toEqual(['databases 1', 'schemas 1 shop', 'tables 1 shop public'])
  })

  it('a collapsed branch that is refreshed is fetched on its next expansion, not before', async () => {
    const { tree, children, expand } = setup()
    await expand('c:2')
    tree.onExpand([])
    answers['databases 2'] = ['app', 'logs']
    await tree.refreshNode('c:2')
    expect(calls).toEqual(['databases 2'])
    expect(children('c:2')).toEqual(['加载中…'])
    await expand('c:2')
    expect(children('c:2')).toEqual(['app', 'logs'])
  })

  it('rebuilding the roots keeps the loaded branches of connections still saved', async () => {
    const { tree, children, expand } = setup()
    await expand('c:1')
    saved = [connection(1, 'pg renamed', 'postgres'), connection(4, 'new', 'mysql')]
    tree.rebuildRoots()
    expect(tree.roots.value.map((n) => n.label)).toEqual(['pg renamed', 'new'])
    expect(children('c:1')).toEqual(['shop'])
    expect(children('c:4')).toEqual(['加载中…'])
    expect(calls).toEqual(['databases 1'])
  })

  it('with a storage key, the open branches of the last page open again after a reload', async () => {
    const store = new Map<string, string>()
    const ls = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) }
    Object.defineProperty(globalThis, 'localStorage', { value: ls, configurable: true })
    try {
      const first = useConnectionTree(() => saved, api, 'tree')
      first.rebuildRoots()
      for (const k of ['c:1', 'd:1:shop']) {
        first.onExpand([...first.expanded.value, k])
        await settle()
      }
      calls = []
      const again = useConnectionTree(() => saved, api, 'tree')
      again.rebuildRoots()
      for (let i = 0; i < 3; i++) await settle()
      expect(again.expanded.value).toEqual(['c:1', 'd:1:shop'])
      expect(again.findNode('d:1:shop')?.children?.map((n) => n.label)).toEqual(['public'])
      expect(calls).toEqual(['databases 1', 'schemas 1 shop'])
    } finally {
      Reflect.deleteProperty(globalThis, 'localStorage')
    }
  })
})
