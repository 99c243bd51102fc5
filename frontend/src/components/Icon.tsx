import type { CSSProperties } from 'react';

export type IconName = 'copy' | 'eye' | 'eye-off' | 'lock';

/** A line icon painted in the current text colour, so hover colours apply. */
export function Icon({ name, size, className = '' }: { name: IconName; size: number; className?: string }) {
  const url = `url(icons/${name}.svg)`;
  const style: CSSProperties = { width: size, height: size, maskImage: url, WebkitMaskImage: url };
  return <span aria-hidden="true" data-icon={name} className={`rq-icon ${className}`} style={style} />;
}
