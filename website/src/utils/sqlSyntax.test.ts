import { describe, expect, it } from 'vitest'
import { parseSql, statementAtCursor, statementSpans, tableRefs, unguardedWrite } from './sqlSyntax'

/** `|` marks the cursor. */
function at(engine: string, marked: string): string | undefined {
  const pos = marked.indexOf('|')
  const text = marked.slice(0, pos) + marked.slice(pos + 1)
  return statementAtCursor(text, pos, engine)?.text
}

describe('statementAtCursor', () => {
  it.each([
    ['mysql', 'select 1;\nselect 2|;\nselect 3;', 'select 2'],
    ['mysql', 'select 1;\nsel|ect 2;\nselect 3;', 'select 2'],
    ['mysql', 'select 1;|\nselect 2;', 'select 1'],
    ['mysql', 'select 1;\n\n|\nselect 2;', 'select 1'],
    ['mysql', '|\n\nselect 1;\nselect 2', 'select 1'],
    ['mysql', "select 'a;b', `c;d` from t|;\nselect 2", "select 'a;b', `c;d` from t"],
    ['mysql', 'select 1; -- a ; comment\nselect 2|', 'select 2'],
    ['mysql', 'select 1;\nselect 2 /* ; */ fr|om t', 'select 2 /* ; */ from t'],
    ['postgres', 'select 1;\nselect 2|', 'select 2'],
    ['postgres', "select E'x;y'|;\nselect 2", "select E'x;y'"],
    ['postgres', 'select "a;b" from t|;select 2', 'select "a;b" from t'],
    [
      'postgres',
      'select 1;\ncreate function f() returns int as $$ begin; ret|urn 1; end $$ language plpgsql;\nselect 3;',
      'create function f() returns int as $$ begin; return 1; end $$ language plpgsql',
    ],
    [
      'postgres',
      'do $body$ begin perform 1; end $body$;|\nselect 3;',
      'do $body$ begin perform 1; end $body$',
    ],
  ])('%s %j → %j', (engine, marked, want) => {
    expect(at(engine, marked)).toBe(want)
  })

  it('keeps a MySQL routine written without DELIMITER in one piece', () => {
    const body = [
      'create procedure p()',
      'begin',
      '  declare n int default 0;',
      '  if n = 0 then set n = 1; end if;',
      '  select case when n = 1 then 1 else 2 end;',
      'end',
    ].join('\n')
    const text = `select 1;\n${body};\nselect 2;`
    const spans = statementSpans(parseSql(text, 'mysql'), text, 'mysql').map((s) => s.text)
    expect(spans).toEqual(['select 1', body, 'select 2'])
    expect(at('mysql', text.replace('declare', 'decl|are'))).toBe(body)
  })

  it('leaves out statements that are only comments or semicolons', () => {
    const text = 'select 1;;\n-- nothing here\n;\nselect 2;'
    expect(statementSpans(parseSql(text, 'postgres'), text, 'postgres').map((s) => s.text)).toEqual(['select 1', 'select 2'])
  })
})

describe('unguardedWrite', () => {
  it.each([
    ['mysql', 'delete from t', 'delete'],
    ['mysql', 'DELETE FROM t WHERE id = 1', null],
    ['mysql', 'update t set a = 1', 'update'],
    ['mysql', 'update t set a = (select max(b) from u where u.id = 2)', 'update'],
    ['mysql', 'update t join u on t.id = u.id set t.a = u.a', 'update'],
    ['mysql', 'update t set a = 1 where id in (select id from u)', null],
    ['mysql', "update t set a = 'where'", 'update'],
    ['mysql', 'insert into t values (1) on duplicate key update a = 1', null],
    ['mysql', 'select * from t', null],
    ['postgres', 'delete from t using u', 'delete'],
    ['postgres', 'with x as (select 1) delete from t', 'delete'],
    ['postgres', 'with x as (select id from u where id > 1) delete from t where id in (select id from x)', null],
    ['postgres', '-- note\ndelete from t', 'delete'],
  ])('%s %j → %s', (engine, sql, want) => {
    expect(unguardedWrite(sql, engine)).toBe(want)
  })
})

describe('tableRefs', () => {
  it.each([
    ['postgres', 'select f. from film f', { f: { name: 'film' } }],
    ['postgres', 'select f.title from public.film as f', { f: { qualifier: 'public', name: 'film' } }],
    ['postgres', 'select * from film f join "My T" a on a.id = f.id, actor where f.', {
      f: { name: 'film' },
      a: { name: 'My T' },
    }],
    ['mysql', 'select * from `db`.`t` t2 left join u on t2.a = u.b', { t2: { qualifier: 'db', name: 't' } }],
    ['mysql', 'select * from t where x in (select y from u uu)', { uu: { name: 'u' } }],
    ['mysql', 'update film f set f.', { f: { name: 'film' } }],
    ['mysql', 'select * from film where id = 1', {}],
    ['mysql', 'select * from film order by id', {}],
  ])('%s %j', (engine, sql, aliases) => {
    expect(tableRefs(sql, engine).aliases).toEqual(aliases)
  })

  it('lists every table of a FROM list and its joins', () => {
    const refs = tableRefs('select * from a, b bb join c on c.x = bb.x where a.', 'mysql')
    expect(refs.tables.map((t) => t.name)).toEqual(['a', 'b', 'c'])
  })
})
