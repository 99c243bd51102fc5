import { createRoot } from 'react-dom/client';
import { App } from './App';
import { StoreContext } from './hooks';
import { browserPlatform } from './platform';
import { createScreenStore } from './state/store';
import './index.css';

const store = createScreenStore(browserPlatform());
createRoot(document.getElementById('root')!).render(
  <StoreContext.Provider value={store}>
    <App />
  </StoreContext.Provider>,
);
