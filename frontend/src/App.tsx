import { useEffect, useState } from 'react';
import { ConfirmDialog } from './components/ConfirmDialog';
import { BuildLabel, Footer, JournalTab, LanguageSwitch } from './components/Footer';
import { JournalPanel } from './components/JournalPanel';
import { Logo, MainColumn } from './components/ProfileArea';
import { TitleBar } from './components/TitleBar';
import { useStore } from './hooks';

export function App() {
  const store = useStore();
  const [journalOpen, setJournalOpen] = useState(false);
  useEffect(() => {
    store.start();
    return () => store.teardown();
  }, [store]);
  return (
    <div className="relative flex h-full flex-col">
      <TitleBar />
      <div className="relative grid min-h-0 flex-1 grid-rows-[auto_minmax(0,1fr)_auto_auto] gap-2 px-3 pt-3">
        <Logo />
        <MainColumn />
        <Footer />
        <JournalTab onOpen={() => setJournalOpen(true)} />
        <LanguageSwitch />
        <BuildLabel />
      </div>
      <JournalPanel open={journalOpen} onClose={() => setJournalOpen(false)} />
      <ConfirmDialog />
    </div>
  );
}
