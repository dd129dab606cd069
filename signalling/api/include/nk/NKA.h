/*
 * NKA: configuration and control requests over a signalling handle, without writing XML.
 * Each call composes a platform command (M Type "ComReq", C with the command class and the
 * handle's own EPID, one Res), sends it to the destination and reads what is wanted from the
 * answer. Destination type and ID as for llNK_SendRequest (201 and a device's EPID,
 * 5 and "" for the platform); stream -1 leaves the Stream attribute out; iCrypt 0..3.
 *
 * Texts returned are allocated and freed by the caller with free(); nodes handed out are
 * Mini-XML nodes the caller deletes with mxmlDelete(). Blocking calls wait for the answer
 * (polling every 2 ms, bounded by the handle's request time-out).
 */
#ifndef NK_NKA_H
#define NK_NKA_H

#include <stdint.h>

#include "nk/NK.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _mxml_node_s mxml_node_t;

/* ---- one option or command per request ---- */

/* "G": a copy of the answer's Param Value, or null (no answer, refused, no value). */
NK_API char* NKA_GetConfig(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pszResType, int iIdx,
                           int iStream, const char* pszOptID, const char* pszLang, int iCrypt);
/* "G": the answer's Param element as XML text, or null. */
NK_API char* NKA_GetConfigEx(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pszResType, int iIdx,
                             int iStream, const char* pszOptID, const char* pszLang, int iCrypt);
/* "S" with Param Value: 0, the answer's SPError or Error code, or -1 when nothing usable
 * came back. */
NK_API int NKA_SetConfig(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pszResType, int iIdx,
                         int iStream, const char* pszOptID, const char* pszValue, int iCrypt);
/* "S" with the caller's parameter text inside Res (an XML fragment when it begins with
 * '<', else text): as NKA_SetConfig. */
NK_API int NKA_SetConfigEx(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pszResType, int iIdx,
                           int iStream, const char* pszOptID, const char* pszParam, int iCrypt);
/* "S" whose answer is not awaited. */
NK_API void NKA_SetConfigNB(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pszResType, int iIdx,
                            int iStream, const char* pszOptID, const char* pszValue, int iCrypt);
/* "P", the third configuration class: as NKA_SetConfig and NKA_SetConfigNB. */
NK_API int NKA_PrevConfig(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pszResType, int iIdx,
                          int iStream, const char* pszOptID, const char* pszValue, int iCrypt);
NK_API void NKA_PrevConfigNB(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pszResType, int iIdx,
                             int iStream, const char* pszOptID, const char* pszValue, int iCrypt);
/* "C" whose answer is not awaited: 0, or -1 when it could not be composed or queued. */
NK_API int NKA_Control(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pszResType, int iIdx, int iStream,
                       const char* pszOptID, const char* pszParam, int iCrypt);
/* "C": the answer's Param element as XML text, or null. */
NK_API char* NKA_ControlEx(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pszResType, int iIdx,
                           int iStream, const char* pszOptID, const char* pszParam, int iCrypt);
/* "C" in two calls that never block. Send: 0 queued; 1 send queue full; -1 with *piError
 * -4 (not composed) or the llNK_SendRequest code. Receive: 1 not yet; 0 with the Param
 * text; -1 receive failed (its code in *piError) or answer unusable (*piError -4); -2 the
 * answer carried an error code (in *piError). */
NK_API int NKA_ControlExSendNB(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pszResType, int iIdx,
                               int iStream, const char* pszOptID, const char* pszParam, int iCrypt,
                               uint32_t* puiTransID, int* piError);
NK_API int NKA_ControlExRecvNB(NK_HANDLE hNK, uint32_t uiTransID, char** ppszParam, int* piError);

/* ---- several Res entries in one request, the answer walked with a cursor ---- */

typedef struct NKAConfig* NKA_CONFIG;

/* "G" (Lang when given) or "S" request documents; null when memory is short. */
NK_API NKA_CONFIG NKA_GetConfig_Create(const char* pszLang);
NK_API NKA_CONFIG NKA_SetConfig_Create(void);
/* Appends a Res with Type, Idx, OptID and Stream (unless -1): 0, or -1 when there is no
 * request document to add to. The Set form adds the caller's node (normally a Param
 * element) under the new Res and owns it from then on (deleted when the Res cannot be made). */
NK_API int NKA_GetConfig_AddID(NKA_CONFIG obj, const char* pszResType, int iIdx, int iStream, const char* pszOptID);
NK_API int NKA_SetConfig_AddID(NKA_CONFIG obj, const char* pszResType, int iIdx, int iStream, const char* pszOptID,
                               mxml_node_t* pParam);
/* Sends the request with the handle's EPID and waits for the answer, which replaces it; the
 * cursor goes to the first element under M/C. 0, the send's failure code, or -1 (nothing to
 * send, answer not XML, no M/C or nothing under it). */
NK_API int NKA_GetConfig_Send(NKA_CONFIG obj, NK_HANDLE hNK, int iDstType, const char* pszDstID, int iCrypt);
NK_API int NKA_SetConfig_Send(NKA_CONFIG obj, NK_HANDLE hNK, int iDstType, const char* pszDstID, int iCrypt);
/* The same in two calls that never block. SendNB: llNK_SendRequest's result (the request
 * is kept until it is queued, so 1 may be retried). RecvNB: llNK_RecvResponse's result when
 * not 0 (1: not yet, the object unchanged), else 0 or -1 as above. */
NK_API int NKA_GetConfig_SendNB(NKA_CONFIG obj, NK_HANDLE hNK, int iDstType, const char* pszDstID, int iCrypt,
                                uint32_t* puiTransID);
NK_API int NKA_SetConfig_SendNB(NKA_CONFIG obj, NK_HANDLE hNK, int iDstType, const char* pszDstID, int iCrypt,
                                uint32_t* puiTransID);
NK_API int NKA_GetConfig_RecvNB(NKA_CONFIG obj, NK_HANDLE hNK, uint32_t uiTransID);
NK_API int NKA_SetConfig_RecvNB(NKA_CONFIG obj, NK_HANDLE hNK, uint32_t uiTransID);
/* Each reads the entry under the cursor and moves it to the next element. ParseValue: its
 * Param Value (valid until the object is deleted) or null. ParseParam: its first element
 * as XML text (allocated) or null. ParseParamWithAttr: its Error (-1 when absent or at the
 * end); when 0 its Param and Attr elements are detached and handed out (either out may be
 * null, then that element stays). SetConfig_ParseError: its Error, -1 when absent or at the
 * end. */
NK_API const char* NKA_GetConfig_ParseValue(NKA_CONFIG obj);
NK_API char* NKA_GetConfig_ParseParam(NKA_CONFIG obj);
NK_API int NKA_GetConfig_ParseParamWithAttr(NKA_CONFIG obj, mxml_node_t** ppParam, mxml_node_t** ppAttr);
NK_API int NKA_SetConfig_ParseError(NKA_CONFIG obj);
/* Forget an awaited answer (llNK_CancelResponse). */
NK_API void NKA_GetConfig_CancelRecv(NKA_CONFIG obj, NK_HANDLE hNK, uint32_t uiTransID);
NK_API void NKA_SetConfig_CancelRecv(NKA_CONFIG obj, NK_HANDLE hNK, uint32_t uiTransID);
NK_API void NKA_GetConfig_Delete(NKA_CONFIG obj);
NK_API void NKA_SetConfig_Delete(NKA_CONFIG obj);

#ifdef __cplusplus
}
#endif

#endif
