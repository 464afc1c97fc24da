import { test } from 'node:test';
import assert from 'node:assert/strict';
import { foldLevels } from '../src/crumbs';

test('the breadcrumb folds the middle levels, keeping the source and the current folder', () => {
  assert.deepEqual(foldLevels(5, 0), { shown: [0, 1, 2, 3, 4], folded: [] });
  assert.deepEqual(foldLevels(5, 2), { shown: [0, 3, 4], folded: [1, 2] });
  assert.deepEqual(foldLevels(5, 9), { shown: [0, 4], folded: [1, 2, 3] }, 'never the last level');
  assert.deepEqual(foldLevels(1, 3), { shown: [0], folded: [] });
  assert.deepEqual(foldLevels(2, 1), { shown: [0, 1], folded: [] });
});
