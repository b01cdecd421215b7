// The conversation's model: the choices of the models view (hosted, the models of the user's
// enabled channels and of the sponsors) and the conversation's own selection, read with
// `ai_model_selection` and written with `ai_model_select`. Where the account's service has no
// hosted model, a conversation on it says so and offers to add a channel, and follows the
// account's default once that is a channel's model.
import { useEffect, useState } from "react";
import { t, type Language } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { HostedModelsNotice } from "../views/HostedModelsNotice";
import { MODELS_OPEN_EVENT, useHostedModels } from "../views/hostedModels";
import { type ChannelList, type Selection, channelListOf, isSelection, modelChoices, selectionName } from "../views/models";
import { errorText } from "./errorText";
import { AI_CHANNELS_CHANGED_EVENT, listen, raise } from "./pageEvents";

interface Props {
  language: Language;
  call: CommandCall;
  conversationId: string;
  // A conversation that already has messages keeps the hosted route when it never had a
  // selection, rather than taking up the account's current default.
  existingConversation: boolean;
}

export function ModelPicker({ language, call, conversationId, existingConversation }: Props) {
  const [list, setList] = useState<ChannelList>(() => channelListOf(null));
  const [selection, setSelection] = useState<Selection | null>(null);
  const [writing, setWriting] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    const failed = (error: unknown) => live && setFailure(errorText(error, language));
    call<ChannelList>("ai_channels_list").then((read) => live && setList(channelListOf(read)), failed);
    call<Selection>("ai_model_selection", { conversationId, existingConversation }).then(
      (read) => live && isSelection(read) && setSelection({ channelId: read.channelId, modelId: read.modelId }),
      failed,
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [conversationId]);

  // Channels saved or removed in the models view change the choices.
  useEffect(
    () => listen(AI_CHANNELS_CHANGED_EVENT, () => void call<ChannelList>("ai_channels_list").then((read) => setList(channelListOf(read)), (error) => setFailure(errorText(error, language)))),
    [call, language],
  );

  const hostedOffered = useHostedModels(call);
  const choices = modelChoices(list, hostedOffered === false ? t(language, "hostedModelsLabel") : undefined);
  const current = selection ? `${selection.channelId}/${selection.modelId}` : "";
  const listed = choices.some((c) => c.value === current);
  const onHosted = hostedOffered === false && selection?.channelId === "hosted";
  const fallback = `${list.default.channelId}/${list.default.modelId}`;

  const choose = (value: string) => {
    const choice = choices.find((c) => c.value === value);
    if (!choice) return;
    setWriting(true);
    call<Selection>("ai_model_select", { conversationId, ...choice.selection }).then(
      (written) => {
        setSelection(isSelection(written) ? { channelId: written.channelId, modelId: written.modelId } : choice.selection);
        setFailure(null);
        setWriting(false);
      },
      (error) => {
        setFailure(errorText(error, language));
        setWriting(false);
      },
    );
  };

  // The hosted route cannot answer here: the account's default, once a channel's model, can.
  useEffect(() => {
    if (onHosted && !writing && list.default.channelId !== "hosted" && choices.some((c) => c.value === fallback)) choose(fallback);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [onHosted, fallback]);

  return (
    <div className="conversation-model">
      <label>
        {t(language, "conversationModel")}
        <select value={current} disabled={!selection || writing} onChange={(e) => choose(e.target.value)}>
          {!selection && <option value="">{t(language, "loadingList")}</option>}
          {selection && !listed && (
            <option value={current}>
              {selectionName(list, selection)} ({t(language, "modelNotAvailable")})
            </option>
          )}
          {choices.map((c) => (
            <option key={c.value} value={c.value}>
              {c.label}
            </option>
          ))}
        </select>
      </label>
      {onHosted && <HostedModelsNotice language={language} onAdd={(kind) => raise(MODELS_OPEN_EVENT, { kind })} />}
      {failure && (
        <p className="conversation-error" role="alert">
          {failure}
        </p>
      )}
    </div>
  );
}
