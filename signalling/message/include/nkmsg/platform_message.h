#pragma once
/*
 * The platform message envelope: a root M (Type "ComReq", "ComRsp", "CusReq", "ComRpt",
 * "Event"), its command C (Type "G", "S", "P", "C"; Prio, Lang, EPID; SPError in a response)
 * and one or more Res (Type, Idx, OptID, Stream; Error in a response) holding a Param.
 *
 * Texts returned by these functions are allocated and freed by the caller with free().
 */
#ifdef __cplusplus
extern "C" {
#endif

/*
 * Writes a command request: M Type="ComReq"; C with Type = cmd_type, Lang (only when given)
 * and EPID; Res with Type, Idx, OptID and Stream (left out when stream is -1). A content
 * beginning with '<' is parsed as an XML fragment and becomes the last child of Res; any
 * other content becomes the text of Res. A value creates Res/Param with attribute Value.
 * Returns the saved text, or null (logged) when the document cannot be made or saved.
 */
char *ComposeRequest(const char *cmd_type, const char *epid, const char *lang, const char *res_type, int idx,
                     int stream, const char *opt_id, const char *content, const char *value);

/*
 * Reads a response. error receives (when not null):
 *  -1 and null: the text does not parse, or the wanted Value / Param is missing;
 *  the responder's number and null: M/C SPError, else the first Res Error, is not 0
 *  (a missing or non-numeric attribute counts as 0);
 *  0: with want_value a copy of M/C/Res/Param Value; else with want_param the first Res's
 *  Param written out as XML; else null (only the codes were wanted).
 */
char *ParseResponse(const char *text, int want_value, int want_param, int *error);

/*
 * Where the envelope's log lines go (each a complete line ending in CR LF). The library
 * that links this sets it to its own log; until then lines are dropped.
 */
typedef void (*NkMsgLogSink)(const char *line);
void NkMsg_SetLogSink(NkMsgLogSink sink);

#ifdef __cplusplus
}
#endif
