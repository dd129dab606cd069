#pragma once
/*
 * XML path helper over Mini-XML 3.x: a document handle and access by path with optional
 * attribute predicates ("/M/C/Res", "/Root/Item<ID=3&Kind=\"a\">"), creating missing
 * elements on demand when writing.
 *
 * A document that declares encoding gb2312 is read and written byte for byte: names,
 * attribute values and texts hold the document's own bytes, never UTF-8 conversions.
 *
 * Paths: at most 1023 characters; element names, predicate texts, predicate attribute
 * names and values under 256 characters each. A path beyond these limits, or an element
 * name holding a byte that cannot stand in a tag (space, control byte, " ' < > & = / ! ?),
 * finds nothing and creates nothing.
 *
 * Values beginning with '<' are parsed as markup by the *Value functions; text from outside
 * goes through mymxmlSetTextValue / mymxmlSetNodeTextValue, which never parse it.
 *
 * A handle filled by mymxmlInitWithNode belongs to the caller and is never passed to
 * mymxmlDelete (that would free the caller's handle and delete the wrapped subtree).
 *
 * Texts returned as "allocated" are freed by the caller with free().
 * Mini-XML keeps its settings per thread, so documents may be used on several threads at
 * once (each document by one thread at a time).
 */
#include <mxml.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mymxmlDoc {
  /* The top of the tree: the declaration node (whose last child is the top element) or,
   * without a declaration, the top element itself; null in an empty handle. */
  mxml_node_t *root;
  /* Start of relative paths; when null, relative paths start at root. */
  mxml_node_t *current;
  /* Set when made with a declaration or loaded from a text whose second byte is '?'. */
  int declaration;
} mymxmlDoc;

/* Handle and document. */
mymxmlDoc *mymxmlNew(const char *version);
mymxmlDoc *mymxmlNewWithEncoding(const char *version, const char *encoding);
mymxmlDoc *mymxmlLoadString(const char *text);
void mymxmlInitWithNode(mymxmlDoc *doc, mxml_node_t *node);
char *mymxmlSaveAllocString(mymxmlDoc *doc);
void mymxmlDelete(mymxmlDoc *doc);

/* Access by path. */
mxml_node_t *mymxmlFindNode(mymxmlDoc *doc, const char *path, int create);
mxml_node_t *mymxmlGetNode(mymxmlDoc *doc, const char *path);
const char *mymxmlGetAttributeValue(mymxmlDoc *doc, const char *path, const char *name, const char *def);
/* These return the element that was found or made, or null. */
mxml_node_t *mymxmlSetAttributeValue(mymxmlDoc *doc, const char *path, const char *name, const char *value);
mxml_node_t *mymxmlSetAttributeValuef(mymxmlDoc *doc, const char *path, const char *name, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
mxml_node_t *mymxmlSetValue(mymxmlDoc *doc, const char *path, const char *value);
mxml_node_t *mymxmlSetTextValue(mymxmlDoc *doc, const char *path, const char *text);
mxml_node_t *mymxmlInsertValue(mymxmlDoc *doc, const char *path, const char *value);
mxml_node_t *mymxmlInsertPathValue(mymxmlDoc *doc, const char *path, const char *value);
mxml_node_t *mymxmlAddNodeWithAttr(mymxmlDoc *doc, const char *path, const char *name, const char *value);
mxml_node_t *mymxmlDetachNode(mymxmlDoc *doc, const char *path);
/* 0 on success, -1 when the element cannot be found or made. */
int mymxmlAttachNode(mymxmlDoc *doc, const char *path, mxml_node_t *node);

/* Access by node. */
mxml_node_t *mymxmlFirstSubNode(mxml_node_t *node);
mxml_node_t *mymxmlNextNode(mxml_node_t *node);
void mymxmlAddNode(mxml_node_t *parent, mxml_node_t *node);
const char *mymxmlGetNodeAttributeValue(mxml_node_t *node, const char *name, const char *def);
void mymxmlSetNodeAttributeValue(mxml_node_t *node, const char *name, const char *value);
void mymxmlSetNodeAttributeValuef(mxml_node_t *node, const char *name, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void mymxmlSetNodeValue(mxml_node_t *node, const char *value);
void mymxmlSetNodeTextValue(mxml_node_t *node, const char *text);
/* The node's own text: its text children joined by one space where Mini-XML split them at
 * white space; allocated, or null when the node holds no text. */
char *mymxmlGetNodeText(mxml_node_t *node);

#ifdef __cplusplus
}
#endif
