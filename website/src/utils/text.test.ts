import { describe, expect, it } from 'vitest'
import { codePoints, passwordProblem, shorten } from './text'

describe('passwordProblem', () => {
  it.each([
    ['', '密码不能为空'],
    ['12345', '密码至少 6 位'],
    // Five astral characters are ten UTF-16 units but still five characters.
    ['😀😀😀😀😀', '密码至少 6 位'],
    ['123456', null],
    ['      ', null], // blanks count, the server does not trim
    ['密码密码密码', null],
  ])('%j → %s', (pw, expected) => {
    expect(passwordProblem(pw)).toBe(expected)
  })
})

describe('shorten', () => {
  it.each([
    ['abc', 3, 'abc'],
    ['abcd', 3, 'ab…'],
    ['数据库管理', 4, '数据库…'],
    ['😀😀😀😀', 3, '😀😀…'],
  ])('%j to %d → %j', (s, max, expected) => {
    expect(shorten(s, max)).toBe(expected)
    expect(codePoints(shorten(s, max))).toBeLessThanOrEqual(max)
  })
})
