import { buildConfig } from '../generated/catalogue';
import { useScreen, useStore } from '../hooks';
import { tr } from '../state/model';

// A short fixed prefix before the build id.
const BUILD_PREFIX = 'build ';

export function Footer() {
  const store = useStore();
  const { t } = useScreen();
  return (
    <footer data-part="footer" className="flex flex-col items-center gap-1">
      <div className="flex items-center gap-1.5">
        <span className="text-[13px] font-semibold">{tr(t, 'footer.madeIn')}</span>
        <img src="flags/ru.png" alt="" draggable={false} className="h-4 w-[27px] rounded-[3px] object-cover" />
      </div>
      <button
        type="button"
        data-part="channel"
        className="flex cursor-pointer items-center gap-2 rounded-[10px] px-2 py-1 transition-colors duration-[140ms] ease-linear hover:bg-white/5"
        onClick={() => store.openChannel()}
      >
        <img src="icons/telegram.svg" alt="" draggable={false} className="h-4 w-4" />
        <span className="text-[13px] text-[#8BCEFF]">{buildConfig.channelName}</span>
      </button>
    </footer>
  );
}

export function JournalTab({ onOpen }: { onOpen: () => void }) {
  const { t } = useScreen();
  return (
    <div className="-mt-0.5 flex justify-center">
      <button
        type="button"
        data-part="journal-tab"
        className="h-10 w-[170px] cursor-pointer rounded-t-2xl border border-b-0 border-[var(--border)] bg-[var(--card)] text-[14px] font-semibold transition-colors duration-[140ms] ease-linear hover:bg-[#202024]"
        onClick={onOpen}
      >
        {tr(t, 'journal.title')}
      </button>
    </div>
  );
}

export function LanguageSwitch() {
  const store = useStore();
  const { locale, t } = useScreen();
  const other = locale === 'ru' ? 'en' : 'ru';
  const name = tr(t, other === 'en' ? 'language.english' : 'language.russian');
  return (
    <button
      type="button"
      data-part="language"
      aria-label={name}
      title={name}
      className="absolute right-[14px] bottom-[14px] h-5 w-7 cursor-pointer overflow-hidden rounded-[4px] border border-[var(--border)] p-0 opacity-85 transition-[opacity,border-color] duration-[140ms] ease-linear hover:border-white/30 hover:opacity-100"
      onClick={() => store.switchLocale(other)}
    >
      <img src={`flags/${other}.png`} alt="" draggable={false} className="pointer-events-none block h-full w-full object-cover" />
    </button>
  );
}

export function BuildLabel() {
  const { buildId } = useScreen();
  if (!buildId) return null;
  return (
    <span
      data-part="build"
      aria-hidden="true"
      className="pointer-events-none absolute bottom-4 left-[14px] text-[10px] tracking-[0.2px] text-white/25 select-none"
    >
      {BUILD_PREFIX}
      {buildId}
    </span>
  );
}
