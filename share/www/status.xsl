<?xml version="1.0" encoding="UTF-8"?>
<!--
  Renders the hub's status.xml in a browser: one table of every game with
  its player count, its groups with their members, and the players in no
  group. The same table as index.html, which needs no XSLT.
  Every value goes out through xsl:value-of, so client text stays text.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8" indent="no" doctype-system="about:legacy-compat"/>

<!-- A real group name has at most 8 characters, so this is never one. -->
<xsl:variable name="groupless" select="'Groupless'"/>

<xsl:template match="/">
  <html lang="en">
  <head>
    <meta charset="utf-8"/>
    <meta name="viewport" content="width=device-width, initial-scale=1"/>
    <title>Solvantrix Hub status</title>
    <style>
      body { margin: 0; font: 15px/1.45 system-ui, -apple-system, "Segoe UI", "DejaVu Sans", sans-serif; color: #1d2433; }
      main { max-width: 1100px; margin: 0 auto; padding: 24px 20px 40px; }
      h1 { font-size: 22px; margin: 0 0 4px; }
      #summary { font-size: 17px; margin: 4px 0 16px; font-variant-numeric: tabular-nums; }
      table.status { width: 100%; border-collapse: collapse; font-variant-numeric: tabular-nums; }
      table.status th, table.status td { text-align: left; vertical-align: top; padding: 7px 10px; border-bottom: 1px solid #d0d5dd; }
      .hint { color: #667085; margin: 0 0 16px; }
      table.status thead th { white-space: nowrap; font-size: 13px; text-transform: uppercase; letter-spacing: .04em; color: #667085; border-bottom: 2px solid #1d2433; }
      table.status tbody.game:nth-of-type(even) { background: #f4f6fa; }
      table.status tbody.game { border-bottom: 2px solid #d0d5dd; }
      .game-name { font-weight: 600; }
      .game-count, .group-count { text-align: right; width: 6em; }
      .unnamed, .groupless, .none { color: #667085; font-style: italic; }
      .members ul { list-style: none; margin: 0; padding: 0; }
      .members li { display: inline; }
      .members li + li::before { content: ", "; }
      .members li.host::after { content: "host"; margin-left: 6px; padding: 0 6px; border-radius: 8px; font-size: 11px; color: #fff; background: #2f5fd0; vertical-align: 1px; }
    </style>
  </head>
  <body>
  <main>
    <h1>Solvantrix Hub</h1>
    <xsl:apply-templates select="solvantrix"/>
    <p class="hint">This view needs XSLT in the browser; <a href="index.html">index.html</a> shows the same without it and refreshes itself.</p>
  </main>
  </body>
  </html>
</xsl:template>

<xsl:template match="solvantrix">
  <xsl:variable name="playing" select="sum(game/@usercount)"/>
  <p id="summary">
    <xsl:text>Users connected: </xsl:text><xsl:value-of select="@usercount"/>
    <xsl:text> &#183; Playing: </xsl:text><xsl:value-of select="$playing"/>
    <xsl:text> &#183; Games: </xsl:text><xsl:value-of select="count(game)"/>
    <xsl:text> &#183; Not logged in: </xsl:text><xsl:value-of select="@usercount - $playing"/>
  </p>
  <table class="status">
    <thead>
      <tr><th scope="col">Game</th><th scope="col">Players</th><th scope="col">Group</th><th scope="col">In group</th><th scope="col">Members</th></tr>
    </thead>
    <xsl:if test="not(game)">
      <tbody><tr><td class="none" colspan="5">No games in play.</td></tr></tbody>
    </xsl:if>
    <xsl:apply-templates select="game"/>
  </table>
</xsl:template>

<xsl:template match="game">
  <xsl:variable name="rows">
    <xsl:choose>
      <xsl:when test="group"><xsl:value-of select="count(group)"/></xsl:when>
      <xsl:otherwise>1</xsl:otherwise>
    </xsl:choose>
  </xsl:variable>
  <tbody class="game">
    <tr>
      <th scope="rowgroup" rowspan="{$rows}">
        <xsl:choose>
          <xsl:when test="string(@name) != ''">
            <xsl:attribute name="class">game-name</xsl:attribute>
            <xsl:value-of select="@name"/>
          </xsl:when>
          <xsl:otherwise>
            <xsl:attribute name="class">game-name unnamed</xsl:attribute>
            <xsl:text>(no name)</xsl:text>
          </xsl:otherwise>
        </xsl:choose>
      </th>
      <td class="game-count" rowspan="{$rows}"><xsl:value-of select="@usercount"/></td>
      <xsl:choose>
        <xsl:when test="group"><xsl:apply-templates select="group[1]"/></xsl:when>
        <xsl:otherwise><td class="none">&#8212;</td><td></td><td></td></xsl:otherwise>
      </xsl:choose>
    </tr>
    <xsl:for-each select="group[position() > 1]">
      <tr><xsl:apply-templates select="."/></tr>
    </xsl:for-each>
  </tbody>
</xsl:template>

<!-- The three cells of a group: its name, its count and its members. -->
<xsl:template match="group">
  <xsl:choose>
    <xsl:when test="@name = $groupless and not(user)">
      <td class="group-name groupless">No group</td>
      <td class="group-count"><xsl:value-of select="@usercount"/></td>
      <td class="members none">&#8212;</td>
    </xsl:when>
    <xsl:otherwise>
      <td class="group-name"><xsl:value-of select="@name"/></td>
      <td class="group-count"><xsl:value-of select="@usercount"/></td>
      <td class="members">
        <ul>
          <!-- Newest member first; the last one has been there longest and hosts. -->
          <xsl:for-each select="user">
            <li>
              <xsl:if test="position() = last()"><xsl:attribute name="class">host</xsl:attribute></xsl:if>
              <xsl:value-of select="."/>
            </li>
          </xsl:for-each>
        </ul>
      </td>
    </xsl:otherwise>
  </xsl:choose>
</xsl:template>

</xsl:stylesheet>
