// The wiki's dialog (a confirmation or a one-line question), shown over the
// Wiki tab whether or not the block editor is loaded.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useWikiStore } from "./wikiStore";
import { isComposingKey, useModal } from "../dialogs/modal";
import { showBidiControls } from "../format/text";

/** The wiki dialog: a confirmation or a one-line question. */
export function WikiDialogView() {
  const dialog = useWikiStore((s) => s.dialog);
  return dialog ? <OpenWikiDialog dialog={dialog} /> : null;
}

// Like every dialog, it holds the keyboard while open: the focus on its field
// (a confirmation's on Cancel), Tab kept inside, Escape as Cancel.
function OpenWikiDialog({ dialog }: { dialog: NonNullable<ReturnType<typeof useWikiStore.getState>["dialog"]> }) {
  const { t } = useTranslation();
  const input = useWikiStore((s) => s.dialogInput);
  const [, force] = useState(0);
  const answer = useWikiStore.getState().answerDialog;
  const root = useModal<HTMLDivElement>(() => answer(dialog.kind === "input" ? null : false));
  const edit = (e: { target: { value: string } }) => {
    useWikiStore.setState({ dialogInput: e.target.value });
    force((n) => n + 1);
  };
  return (
    <div ref={root} className="wiki-dialog-backdrop" data-testid="wiki-dialog">
      <div className={`wiki-dialog${dialog.danger ? " danger" : ""}`} role="dialog" aria-label={showBidiControls(dialog.title)}>
        <div className="wiki-dialog-title" data-testid="wiki-dialog-title">
          {showBidiControls(dialog.title)}
        </div>
        {dialog.message && <div className="wiki-dialog-message">{showBidiControls(dialog.message)}</div>}
        {dialog.kind === "input" && !dialog.multiline && (
          <input
            autoFocus
            data-testid="wiki-dialog-input"
            placeholder={dialog.placeholder}
            value={input}
            onChange={edit}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !isComposingKey(e.nativeEvent)) answer(useWikiStore.getState().dialogInput);
            }}
          />
        )}
        {dialog.kind === "input" && dialog.multiline && (
          <>
            <textarea
              autoFocus
              rows={6}
              className="wiki-dialog-textarea"
              data-testid="wiki-dialog-input"
              placeholder={dialog.placeholder}
              value={input}
              onChange={edit}
              onKeyDown={(e) => {
                if (e.key === "Enter" && (e.ctrlKey || e.metaKey) && !isComposingKey(e.nativeEvent)) {
                  e.preventDefault();
                  answer(useWikiStore.getState().dialogInput);
                }
              }}
            />
            <div className="wiki-dialog-hint">{t("wiki.workflows.submitHint")}</div>
          </>
        )}
        <div className="wiki-dialog-buttons">
          <button type="button" data-testid="wiki-dialog-cancel" onClick={() => answer(dialog.kind === "input" ? null : false)}>
            {t("common.cancel", "Cancel")}
          </button>
          <button
            type="button"
            data-testid="wiki-dialog-confirm"
            className={dialog.danger ? "danger" : "accent"}
            onClick={() => answer(dialog.kind === "input" ? useWikiStore.getState().dialogInput : true)}
          >
            {dialog.confirmText ?? t("common.confirm", "OK")}
          </button>
        </div>
      </div>
    </div>
  );
}
