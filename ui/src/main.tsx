import { Suspense } from "react";
import { createRoot } from "react-dom/client";
import "./app/theme.css";
import "./texts/i18n";
import { App } from "./app/App";
import { taskScheduler } from "./app/scheduler";
import { invoke } from "./native";

// A preview build (VITE_NATIVE_MOCK=1) runs the page in an ordinary browser
// against the stand-in native side; release builds carry none of it.
if (import.meta.env.VITE_NATIVE_MOCK === "1") {
  const { installPreviewMock } = await import("./native/previewMock");
  installPreviewMock();
}

createRoot(document.getElementById("root")!).render(
  <Suspense fallback="Loading...">
    <App extensions={{ scheduler: taskScheduler, loadBrowserProxy: () => invoke("get_browser_proxy") }} />
  </Suspense>,
);
