import { lazy, StrictMode, Suspense, type ComponentType, type LazyExoticComponent } from "react";
import { createRoot } from "react-dom/client";
import { ErrorBoundary } from "./errors/ErrorBoundary";
import { installErrorCapture } from "./errors/capture";
import { readStyleNonce, setStyleNonce } from "./styleNonce";
import { wantsRuntimeNotice } from "./entry";
import "./styles/tokens.css";
import "./styles/base.css";
import "./styles/components.css";
import "./styles/app.css";


function chooseView(search: string): LazyExoticComponent<ComponentType> {
  return wantsRuntimeNotice(search) ? lazy(() => import("./runtime-notice/RuntimeNoticeView")) : lazy(() => import("./app/App"));
}

function start(): void {
  setStyleNonce(readStyleNonce());
  installErrorCapture();
  const container = document.getElementById("root");
  if (!container) return;
  const root = createRoot(container);
  const View = chooseView(window.location.search);
  root.render(
    <StrictMode>
      <ErrorBoundary>
        <Suspense fallback={null}>
          <View />
        </Suspense>
      </ErrorBoundary>
    </StrictMode>,
  );
}

start();
