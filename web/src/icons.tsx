// The icon component; the shapes and the rules that pick an icon are in icon-shapes.ts.
import type { JSX } from 'preact';
import { type IconName, P } from './icon-shapes';

export * from './icon-shapes';

export function Icon({ name, size = 16, class: cls }: { name: IconName; size?: number; class?: string }): JSX.Element {
  return (
    <svg class={'icon' + (cls ? ' ' + cls : '')} width={size} height={size} viewBox="0 0 24 24" fill="none"
         stroke="currentColor" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <path d={P[name]} />
    </svg>
  );
}
