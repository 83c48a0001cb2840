import { describe, expect, it } from 'vitest'
import { EventStreamParser } from './scripts'

const STREAM =
  'event: start\ndata: {"total":2}\n\n' +
  'event: statement\ndata: {"index":1,"statement":"SELECT \'a\\nb\'"}\n\n' +
  ': a comment line\n' +
  'event: done\r\ndata: {"total":2}\r\n\r\n'
const EVENTS = [
  { event: 'start', data: '{"total":2}' },
  { event: 'statement', data: '{"index":1,"statement":"SELECT \'a\\nb\'"}' },
  { event: 'done', data: '{"total":2}' },
]

describe('EventStreamParser', () => {
  it('gives the same events however the stream is cut into two pieces', () => {
    for (let cut = 0; cut <= STREAM.length; cut++) {
      const p = new EventStreamParser()
      const got = [...p.push(STREAM.slice(0, cut)), ...p.push(STREAM.slice(cut))]
      expect(got, `cut at ${cut}`).toEqual(EVENTS)
    }
  })

  it('fed one character at a time', () => {
    const p = new EventStreamParser()
    const got = [...STREAM].flatMap((c) => p.push(c))
    expect(got).toEqual(EVENTS)
  })

  it.each([
    ['several data lines joined', 'data: a\ndata: b\n\n', [{ event: 'message', data: 'a\nb' }]],
    ['no space after the colon', 'event:x\ndata:1\n\n', [{ event: 'x', data: '1' }]],
    ['CR alone ends lines', 'event: x\rdata: 1\r\r', [{ event: 'x', data: '1' }]],
    ['an event without data is not sent', 'event: x\n\n', []],
    ['an unfinished event waits', 'event: x\ndata: 1\n', []],
  ])('%s', (_name, text, want) => {
    expect(new EventStreamParser().push(text)).toEqual(want)
  })
})
