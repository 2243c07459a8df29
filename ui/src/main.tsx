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

// Every font face the style sheet declares is loaded now, while the page is small. A face is
// otherwise loaded when first drawn (the code editor's icons, a formula's letters), and its
// arrival makes the engine restyle and lay out every element: seconds beside a long conversation.
for (const face of document.fonts ?? []) face.load().catch(() => undefined);

createRoot(document.getElementById("root")!).render(
  <Suspense fallback="Loading...">
    <App extensions={{ scheduler: taskScheduler, loadBrowserProxy: () => invoke("get_browser_proxy") }} />
  </Suspense>,
);
