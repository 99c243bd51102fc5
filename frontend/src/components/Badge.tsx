import type { ReactNode } from 'react';
import type { BadgeStyle } from '../state/model';

const STYLES: Record<BadgeStyle, string> = {
  primary: 'bg-[var(--primary)] text-[var(--primary-foreground)] border border-transparent',
  secondary: 'bg-[var(--secondary)] text-[var(--secondary-foreground)] border border-transparent',
  destructive: 'bg-[var(--destructive)] text-white border border-transparent',
  outline: 'bg-transparent text-[var(--foreground)] border border-[var(--border)]',
};

export function Badge({ variant, className = '', children }: { variant: BadgeStyle; className?: string; children: ReactNode }) {
  return (
    <span data-badge={variant} className={`inline-flex items-center rounded-[10px] ${STYLES[variant]} ${className}`}>
      {children}
    </span>
  );
}
